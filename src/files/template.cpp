/*
 * Parses a small double-brace template language into a node tree once and renders it against a map
 * of named fields. Parser walks the text from tag to tag, appending literal text, field and raw
 * nodes to the body of the innermost open if-node, and reports errors with the template name and a
 * line number. Template::parse stores the tree in a Body, and each render builds a fresh Renderer
 * that evaluates conditions, takes the first matching branch and escapes text fields for the
 * template's format. Both stages stop at the first problem and return it as an error instead of
 * partial output.
 */
#include "files/template.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "files/escape.hpp"

namespace quarvel {

namespace {

struct Condition {
  // kField tests one field's truth, kEq compares a text field with a quoted literal, and kOr tests
  // two fields.
  enum class Kind { kField, kEq, kOr } kind = Kind::kField;
  std::string field;
  std::string other;  // second field of "or", literal of "eq"
};

struct Node;

struct Branch {
  std::optional<Condition> cond;  // absent for a final else
  std::vector<Node> body;
};

struct Node {
  enum class Kind { kText, kField, kRaw, kIf } kind = Kind::kText;
  std::string text;  // literal text, or the field name
  // Set by the parser only for a YAML field that forms the whole value after "key: ", so rendering
  // passes the text through yaml_scalar.
  bool whole_scalar = false;
  // Used only by kIf: conditional branches in order, optionally ending with one unconditional
  // else.
  std::vector<Branch> branches;
};

bool is_blank_run(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

// Splits an action into words; a double-quoted word keeps its quotes off
// and may hold blanks.
std::optional<std::vector<std::string>> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    // Only spaces separate words; a tab stays part of a word.
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    // Quotes cannot be escaped: the word ends at the next quote, and an unmatched quote fails the
    // whole action.
    if (s[i] == '"') {
      const std::size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      words.emplace_back(s.substr(i + 1, end - i - 1));
      // The kept leading quote is how parse_condition tells a literal from a field: "tls" in an
      // action becomes the word "tls with one quote.
      words.back().insert(0, 1, '"');  // mark as literal
      i = end + 1;
      continue;
    }
    const std::size_t end = std::min(s.find(' ', i), s.size());
    words.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return words;
}

bool is_field_word(const std::string& w) {
  // A field word is a dot and at least one letter, digit or underscore; a lone dot or a path like
  // .a.b is refused.
  if (w.size() < 2 || w[0] != '.') return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const char c = w[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::optional<Condition> parse_condition(
    const std::vector<std::string>& w, std::size_t from) {
  // from is 1 after "if" and 2 after "else if"; only exactly one or three remaining words are
  // accepted.
  const std::size_t n = w.size() - from;
  if (n == 1 && is_field_word(w[from])) {
    return Condition{Condition::Kind::kField, w[from].substr(1), {}};
  }
  if (n == 3 && w[from] == "eq" && is_field_word(w[from + 1]) &&
      w[from + 2].starts_with('"')) {
    return Condition{Condition::Kind::kEq, w[from + 1].substr(1),
                     w[from + 2].substr(1)};
  }
  if (n == 3 && w[from] == "or" && is_field_word(w[from + 1]) &&
      is_field_word(w[from + 2])) {
    return Condition{Condition::Kind::kOr, w[from + 1].substr(1),
                     w[from + 2].substr(1)};
  }
  return std::nullopt;
}

class Parser {
 public:
  Parser(std::string_view name, TemplateFormat format, std::string_view text)
      : name_(name), format_(format), text_(text) {}

  Result<std::vector<Node>> run() {
    std::vector<Node> root;
    // Stack of open if-nodes; each collects into its last branch.
    std::vector<Node> open;
    // Re-evaluated on each use because open grows and shrinks, and a vector push can move
    // elements, so a reference kept across a push would not stay valid.
    auto target = [&]() -> std::vector<Node>& {
      return open.empty() ? root : open.back().branches.back().body;
    };
    std::size_t pos = 0;
    // The loop also runs at pos == size so trailing text is flushed; there find fails and the loop
    // breaks.
    while (pos <= text_.size()) {
      const std::size_t tag = text_.find("{{", pos);
      if (tag == std::string_view::npos) {
        add_text(target(), text_.substr(pos));
        break;
      }
      const std::size_t close = text_.find("}}", tag + 2);
      if (close == std::string_view::npos) return error(tag, "unclosed action");
      const std::string_view action = text_.substr(tag + 2, close - tag - 2);
      auto words = split_words(action);
      if (!words || words->empty()) return error(tag, "bad action");
      const std::string& verb = (*words)[0];
      // Only if, else and end can remove their whole line; field and raw tags never do.
      const bool block = verb == "if" || verb == "else" || verb == "end";
      std::size_t text_end = tag;
      std::size_t next = close + 2;
      if (block) {
        // A block tag alone on its line removes the line entirely.
        std::size_t line_start = tag;
        while (line_start > 0 && text_[line_start - 1] != '\n') --line_start;
        std::size_t line_end = text_.find('\n', next);
        if (line_end == std::string_view::npos) line_end = text_.size();
        // line_start < pos means an earlier tag shares the line.
        if (line_start >= pos) {
          // Example: "  {{end}}\n" with only blanks around the tag drops the blanks and the
          // newline, so the block leaves no empty line.
          if (is_blank_run(text_.substr(line_start, tag - line_start)) &&
              is_blank_run(text_.substr(next, line_end - next))) {
            text_end = line_start;
            next = std::min(line_end + 1, text_.size());
          }
        }
      }
      // Text before the tag goes to the current target before any if-node is opened or closed, so
      // it lands in the branch it belongs to.
      add_text(target(), text_.substr(pos, text_end - pos));
      if (verb == "if") {
        auto cond = parse_condition(*words, 1);
        if (!cond) return error(tag, "bad condition");
        Node node;
        node.kind = Node::Kind::kIf;
        node.branches.push_back(Branch{std::move(cond), {}});
        open.push_back(std::move(node));
      } else if (verb == "else") {
        // An else is refused outside an if, or after a final else, whose branch has no condition.
        if (open.empty() || !open.back().branches.back().cond) {
          return error(tag, "unexpected else");
        }
        Branch branch;
        if (words->size() > 1) {
          if ((*words)[1] != "if") return error(tag, "bad else");
          branch.cond = parse_condition(*words, 2);
          if (!branch.cond) return error(tag, "bad condition");
        }
        open.back().branches.push_back(std::move(branch));
      } else if (verb == "end") {
        if (open.empty() || words->size() != 1) {
          return error(tag, "unexpected end");
        }
        // Popping first makes target() name the parent body, so the finished if-node is added
        // where it was opened.
        Node node = std::move(open.back());
        open.pop_back();
        target().push_back(std::move(node));
      } else if (words->size() == 1 && is_field_word(verb)) {
        Node node;
        node.kind = Node::Kind::kField;
        node.text = verb.substr(1);
        const std::string_view after = text_.substr(close + 2);
        // The tag must directly follow ": " and end its line or the text, as in "host: {{.host}}";
        // the check looks at template text, not rendered output.
        node.whole_scalar = format_ == TemplateFormat::kYaml &&
                            text_.substr(0, tag).ends_with(": ") &&
                            (after.empty() || after.front() == '\n');
        target().push_back(std::move(node));
      } else if (words->size() == 2 && verb == "raw" &&
                 is_field_word((*words)[1])) {
        Node node;
        node.kind = Node::Kind::kRaw;
        node.text = (*words)[1].substr(1);
        target().push_back(std::move(node));
      } else {
        return error(tag, "unknown action");
      }
      pos = next;
    }
    if (!open.empty()) return error(text_.size(), "unclosed if");
    return root;
  }

 private:
  static void add_text(std::vector<Node>& into, std::string_view s) {
    if (s.empty()) return;
    if (!into.empty() && into.back().kind == Node::Kind::kText) {
      into.back().text.append(s);
      return;
    }
    Node node;
    node.text = std::string(s);
    into.push_back(std::move(node));
  }

  std::unexpected<Error> error(std::size_t at, std::string_view problem) {
    std::size_t line = 1;
    // The offset is clamped to the text, so the end-of-text error reports the last line.
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') ++line;
    }
    return fail("template: " + std::string(name_) + ":" +
                std::to_string(line) + ": " + std::string(problem));
  }

  std::string_view name_;
  TemplateFormat format_;
  std::string_view text_;
};

}  // namespace

struct Template::Body {
  std::vector<Node> nodes;
};

namespace {

class Renderer {
 public:
  Renderer(const std::string& name, TemplateFormat format,
           const FieldMap& fields)
      : name_(name), format_(format), fields_(fields) {}

  Status run(const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
      if (auto st = emit(node); !st) return st;
    }
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  // A field missing from the map is an error, not empty output.
  Result<const FieldValue*> lookup(const std::string& field) {
    const auto it = fields_.find(field);
    if (it == fields_.end()) {
      return problem("field " + field + " is not set");
    }
    return &it->second;
  }

  Result<bool> truth(const std::string& field) {
    auto value = lookup(field);
    if (!value) return std::unexpected(value.error());
    const FieldValue& v = **value;
    // Truth is non-empty text, a non-zero integer, or the boolean itself.
    if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
    return std::get<bool>(v);
  }

  Result<bool> holds(const Condition& c) {
    switch (c.kind) {
      case Condition::Kind::kField:
        return truth(c.field);
      case Condition::Kind::kOr: {
        auto a = truth(c.field);
        // Or stops early: when the first field is true the second is never looked up, so its
        // absence goes unreported.
        if (!a) return a;
        if (*a) return true;
        return truth(c.other);
      }
      case Condition::Kind::kEq: {
        auto value = lookup(c.field);
        if (!value) return std::unexpected(value.error());
        const auto* s = std::get_if<std::string>(*value);
        // eq compares only text fields; an integer or boolean field is an error even when its
        // printed form would match.
        if (s == nullptr) return problem("field " + c.field + " is not text");
        return *s == c.other;
      }
    }
    return false;
  }

  Status emit(const Node& node) {
    switch (node.kind) {
      case Node::Kind::kText:
        out_ += node.text;
        return {};
      case Node::Kind::kIf:
        for (const Branch& branch : node.branches) {
          bool taken = true;
          if (branch.cond) {
            auto h = holds(*branch.cond);
            if (!h) return std::unexpected(h.error());
            taken = *h;
          }
          // The first branch whose condition holds is rendered and later conditions are not
          // evaluated; if none holds, nothing is written.
          if (taken) return run(branch.body);
        }
        return {};
      case Node::Kind::kRaw: {
        auto value = lookup(node.text);
        if (!value) return std::unexpected(value.error());
        // raw writes text as it stands, with no escaping, and refuses non-text values.
        const auto* s = std::get_if<std::string>(*value);
        if (s == nullptr) return problem("field " + node.text + " is not text");
        out_ += *s;
        return {};
      }
      case Node::Kind::kField:
        return emit_field(node);
    }
    return {};
  }

  Status emit_field(const Node& node) {
    auto value = lookup(node.text);
    if (!value) return std::unexpected(value.error());
    // Integers and booleans are written the same way in every format; only text is escaped.
    if (const auto* i = std::get_if<std::int64_t>(*value)) {
      out_ += std::to_string(*i);
      return {};
    }
    if (const auto* b = std::get_if<bool>(*value)) {
      out_ += *b ? "true" : "false";
      return {};
    }
    const std::string& s = std::get<std::string>(**value);
    switch (format_) {
      case TemplateFormat::kJson:
        out_ += escape_json_string_body(s);
        return {};
      case TemplateFormat::kShell:
        out_ += escape_shell_double_quoted(s);
        return {};
      case TemplateFormat::kYaml:
      case TemplateFormat::kLines:
        // A YAML or line file cannot carry a line break inside one value, so the whole render
        // fails instead.
        if (has_line_break(s)) {
          return problem("field " + node.text +
                         " contains a line break, which this file format "
                         "cannot hold");
        }
        // whole_scalar is only ever set for YAML, so line files always get the text as it stands.
        out_ += node.whole_scalar ? yaml_scalar(s) : s;
        return {};
    }
    return {};
  }

  std::unexpected<Error> problem(const std::string& what) {
    return fail("execute template: " + name_ + ": " + what);
  }

  // Held by reference, so the Renderer must not outlive the name and field map it was built from;
  // render keeps it local.
  const std::string& name_;
  TemplateFormat format_;
  const FieldMap& fields_;
  std::string out_;
};

}  // namespace

Result<Template> Template::parse(std::string name, TemplateFormat format,
                                 std::string_view text) {
  // The Parser views name while running; name is moved into the Template only after parsing has
  // finished.
  auto nodes = Parser(name, format, text).run();
  if (!nodes) return std::unexpected(nodes.error());
  auto body = std::make_shared<Body>();
  body->nodes = std::move(*nodes);
  return Template(std::move(name), format, std::move(body));
}

Result<std::string> Template::render(const FieldMap& fields) const {
  Renderer r(name_, format_, fields);
  // All output state lives in the local Renderer, so one parsed Template can be rendered
  // repeatedly with different field maps.
  if (auto st = r.run(body_->nodes); !st) return std::unexpected(st.error());
  return r.take();
}

}  // namespace quarvel
