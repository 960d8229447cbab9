#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace quarvel {

// A field value: text, integer or boolean.
using FieldValue = std::variant<std::string, std::int64_t, bool>;
using FieldMap = std::map<std::string, FieldValue, std::less<>>;

// The kind of file a template makes; it decides how text values are
// protected (see escape.hpp):
// - kJson: text written as a JSON string body (the quotes stand in the
//   template); {{raw .X}} inserts a ready JSON value unchanged.
// - kShell: text written as the inside of a bash double-quoted word.
// - kYaml: line breaks refused; a placeholder that is a whole value (after
//   ": ", at the end of its line) is quoted when YAML would misread it.
// - kLines: stunnel and systemd files; line breaks refused.
enum class TemplateFormat { kJson, kShell, kYaml, kLines };

// A small text template, parsed once and then read-only (safe to render
// from any number of threads).
//
// Syntax:
//   {{.Field}}                 the field's value (integers in decimal,
//                              booleans as true/false, text protected by
//                              the format)
//   {{raw .Field}}             a text inserted unchanged
//   {{if COND}} ... {{else if COND}} ... {{else}} ... {{end}}
//   COND: .Field | eq .Field "text" | or .A .B
// A text field is true when not empty, an integer when not 0. An if, else
// or end tag alone on its line takes the whole line with it, so blocks can
// be written one line per tag without leaving blank lines behind.
class Template {
 public:
  // Fails with "template: <name>:<line>: <problem>" on a syntax error.
  [[nodiscard]] static Result<Template> parse(std::string name,
                                              TemplateFormat format,
                                              std::string_view text);

  const std::string& name() const { return name_; }

  // The whole text, or "execute template: <name>: <problem>" for a missing
  // field, an "eq" on a non-text field or a refused line break (the
  // message names the field).
  [[nodiscard]] Result<std::string> render(const FieldMap& fields) const;

  struct Body;

 private:
  Template(std::string name, TemplateFormat format,
           std::shared_ptr<const Body> body)
      : name_(std::move(name)), format_(format), body_(std::move(body)) {}

  std::string name_;
  TemplateFormat format_;
  std::shared_ptr<const Body> body_;
};

[[nodiscard]] inline Result<std::string> render(const Template& t,
                                                const FieldMap& fields) {
  return t.render(fields);
}

}  // namespace quarvel
