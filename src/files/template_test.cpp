/*
 * Checks the Template parser and renderer by parsing and then rendering small texts. The tests
 * cover block and value output under kLines, parse errors that carry a line number, render errors
 * that name the field, escaping for each format, and a bash run showing that a shell-format
 * assignment returns the exact value without running anything. render_text folds both failure
 * paths into its returned string, so each table case compares a single string.
 */
#include "files/template.hpp"

#include <gtest/gtest.h>

#include "files/testing.hpp"

namespace quarvel {
namespace {

// Returns the rendered text, or the error message prefixed with "parse error: " or "render error:
// ", so a failing case shows the message in the EXPECT_EQ diff. The template is always named "t",
// which is why the expected messages read "t:".
std::string render_text(TemplateFormat format, std::string_view text,
                        const FieldMap& fields) {
  auto t = Template::parse("t", format, text);
  if (!t) return "parse error: " + t.error().message;
  auto out = t->render(fields);
  if (!out) return "render error: " + out.error().message;
  return *out;
}

TEST(Template, BlocksAndValues) {
  // One field for each truth case: non-empty and empty text, non-zero and zero integer, and both
  // booleans.
  const FieldMap fields{{"A", std::string("x")}, {"Empty", std::string()},
                        {"N", std::int64_t{-42}}, {"Zero", std::int64_t{0}},
                        {"T", true},           {"F", false}};
  struct Case {
    const char* name;
    std::string_view text;
    std::string want;
  };
  // "two tags on a line" keeps both line feeds around the inner block, because a line holding two
  // tags is not standalone, so the output is "\nboth\n\n". "tag at end without line feed" shows
  // that a final {{end}} with no line feed still counts as standalone.
  const Case cases[] = {
      {"values", "{{.A}} {{.N}} {{.T}} {{.F}}\n", "x -42 true false\n"},
      {"standalone tags take their lines",
       "a\n{{if .T}}\nyes\n{{else}}\nno\n{{end}}\nb\n", "a\nyes\nb\n"},
      {"false block leaves no blank line", "a\n{{if .F}}\n\nx\n{{end}}\nb\n",
       "a\nb\n"},
      {"indented standalone tag", "a\n  {{if .Empty}}  \nx\n  {{end}}\nb",
       "a\nb"},
      {"inline tags keep the line", "v={{if .T}}yes{{else}}no{{end}};\n",
       "v=yes;\n"},
      {"two tags on a line are not standalone",
       "{{if .T}}{{if .A}}\nboth\n{{end}}{{end}}\n", "\nboth\n\n"},
      {"else if chain", "{{if eq .A \"y\"}}1{{else if eq .A \"x\"}}2{{else}}3{{end}}",
       "2"},
      {"eq is exact", "{{if eq .A \"X\"}}1{{else}}0{{end}}", "0"},
      {"or", "{{if or .Empty .T}}1{{end}}{{if or .Empty .F}}2{{end}}", "1"},
      {"integer truth", "{{if .N}}n{{end}}{{if .Zero}}z{{end}}", "n"},
      {"tag at end without line feed", "a\n{{if .T}}\nb\n{{end}}", "a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_text(TemplateFormat::kLines, c.text, fields), c.want);
  }
}

TEST(Template, ParseErrorsNameTheLine) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {"a\n{{if .A}}\nb\n", "template: t:4: unclosed if"},
      {"a\n\n{{end}}", "template: t:3: unexpected end"},
      {"{{else}}", "template: t:1: unexpected else"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "template: t:1: unexpected else"},
      {"x {{.A", "template: t:1: unclosed action"},
      {"{{if A}}{{end}}", "template: t:1: bad condition"},
      {"{{foo .A}}", "template: t:1: unknown action"},
      {"{{}}", "template: t:1: bad action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::parse("t", TemplateFormat::kLines, c.text);
    // ASSERT stops the case before error() is read from a successful result.
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message, c.want);
  }
}

// Each text parses and fails only at render time. A missing field fails both as a value and as an
// if condition, eq on an integer field fails, and a line break is refused: "\n" under kLines and
// "\r" under kYaml. A refused break means a value cannot start a new key line.
TEST(Template, RenderErrorsNameTheField) {
  struct Case {
    TemplateFormat format;
    std::string_view text;
    FieldMap fields;
    std::string want;
  };
  const Case cases[] = {
      {TemplateFormat::kLines, "x={{.Missing}}", {},
       "execute template: t: field Missing is not set"},
      {TemplateFormat::kLines, "{{if .Missing}}{{end}}", {},
       "execute template: t: field Missing is not set"},
      {TemplateFormat::kLines, "{{if eq .N \"1\"}}{{end}}",
       {{"N", std::int64_t{1}}}, "execute template: t: field N is not text"},
      {TemplateFormat::kLines, "Description={{.Description}}\n",
       {{"Description", std::string("a\nExecStartPre=/bin/evil")}},
       "execute template: t: field Description contains a line break, which "
       "this file format cannot hold"},
      {TemplateFormat::kYaml, "auth: {{.AuthPassword}}\n",
       {{"AuthPassword", std::string("a\rb")}},
       "execute template: t: field AuthPassword contains a line break, which "
       "this file format cannot hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto t = Template::parse("t", c.format, c.text);
    ASSERT_TRUE(t.has_value());
    auto out = t->render(c.fields);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, c.want);
  }
}

TEST(Template, EscapingFollowsTheFormat) {
  const std::string nasty = "a\"b\\c$d`e\tf\x01g";
  const FieldMap fields{{"V", nasty}};
  EXPECT_EQ(render_text(TemplateFormat::kJson, "\"{{.V}}\" {{raw .V}}", fields),
            "\"a\\\"b\\\\c$d`e\\tf\\u0001g\" " + nasty);
  EXPECT_EQ(render_text(TemplateFormat::kShell, "V=\"{{.V}}\"", fields),
            "V=\"a\\\"b\\\\c\\$d\\`e\tf\x01g\"");
  // Line breaks are only a problem for the line-oriented formats.
  EXPECT_EQ(render_text(TemplateFormat::kJson, "\"{{.V}}\"",
                        {{"V", std::string("a\r\nb")}}),
            "\"a\\r\\nb\"");
  EXPECT_EQ(render_text(TemplateFormat::kShell, "V=\"{{.V}}\"",
                        {{"V", std::string("a\nb")}}),
            "V=\"a\nb\"");
}

// Each value is rendered into an assignment, then printed back by a real bash. A command
// substitution, backquote or quote break that ran would create the marker file, so byte-equal
// output and no marker show the value stayed plain text.
TEST(Template, ShellAssignmentKeepsTheTextAndRunsNothing) {
  testing::TempDir dir;
  const std::string marker = (dir / "ran").string();
  const std::string values[] = {
      "$(touch " + marker + ")", "`touch " + marker + "`",
      "\"; touch " + marker + "; \"", "a\\\"b\\", "${HOME}$$ !x 'q'",
      "line1\nline2",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    const std::string script = render_text(
        TemplateFormat::kShell, "V=\"{{.V}}\"\nprintf '%s' \"$V\"\n",
        {{"V", v}});
    // printf '%s' adds no line feed, so out.text must equal v exactly.
    const auto out = testing::run({"bash", "-c", script});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.text, v);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

}  // namespace
}  // namespace quarvel
