/*
 * Tests a filler that replaces {{...}} commands in a text with values from a map. Unless a command
 * says raw, a value is escaped for HTML and given <wbr> marks where a browser may break the line.
 * Commands can also supply a default or make a stretch of text conditional. The tests run tables
 * of template and result pairs through check(), which fills each one from the shared parameters.
 */
#include <gtest/gtest.h>
#include <Utils/TemplateFiller.h>

#include <string>

namespace {

struct FillCase {
	const char *templateText;
	const char *expected;
};

class TemplateFillerTest: public ::testing::Test {
protected:
	StringMap<StaticString> params;

	// Several values exist to pin down one rule. "nested" holds a command, to show that inserted
	// text is not scanned again, and the key " name " has spaces, to show that names are not
	// trimmed.
	void SetUp() override {
		params.set("name", "<b>");
		params.set("path", "a:b");
		params.set("yes", "1");
		params.set("true", "true");
		params.set("no", "false");
		params.set("empty", "");
		params.set("nested", "{{name}}");
		params.set(" name ", "spaced");
		params.set("amp", "x&y;z=1");
	}

	void check(const FillCase *cases, size_t count) {
		for (size_t i = 0; i < count; i++) {
			EXPECT_EQ(cases[i].expected, Template::apply(cases[i].templateText, params))
				<< "template: " << cases[i].templateText;
		}
	}
};

TEST_F(TemplateFillerTest, Substitutions) {
	// A default replaces an empty value as well as a missing one, and is escaped and given breaks
	// like any other. Only the first "=" in an option separates its name from its value, so
	// default=a=b yields "a=b" before the break is added.
	const FillCase cases[] = {
		{ "Hello {{name}}!", "Hello &lt;b&gt;!" },
		{ "Hello {{name|raw}}!", "Hello <b>!" },
		{ "{{path}}", "a:<wbr>b" },
		{ "{{path|raw}}", "a:b" },
		{ "{{missing|default=none}}", "none" },
		{ "{{empty|default=none}}", "none" },
		{ "{{name|default=none}}", "&lt;b&gt;" },
		{ "{{missing}}", "" },
		{ "{{ name }}", "spaced" },
		{ "{{nested}}", "{{name}}" },
		{ "{{nested|raw}} {{name}}", "{{name}} &lt;b&gt;" },
		// The references made by escaping are never broken.
		{ "{{amp}}", "x&amp;y;<wbr>z=<wbr>1" },
		{ "{{name|raw, default=x}}", "<b>" },
		{ "{{missing|default=a=b}}", "a=<wbr>b" },
	};
	check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(TemplateFillerTest, Conditions) {
	// "1" and "true" count as true; "false", an empty value and a missing name do not. Commands
	// inside a true block are filled in, while a false block is dropped together with its
	// commands.
	const FillCase cases[] = {
		{ "{{if yes}}yes{{/if}}", "yes" },
		{ "{{if true}}yes{{/if}}", "yes" },
		{ "[{{if no}}yes{{/if}}]", "[]" },
		{ "[{{if empty}}yes{{/if}}]", "[]" },
		{ "[{{if missing}}yes{{/if}}]", "[]" },
		{ "{{if yes}}A {{name}}{{/if}} {{path}}", "A &lt;b&gt; a:<wbr>b" },
		{ "{{if no}}A {{name}}{{/if}}{{path}}", "a:<wbr>b" },
		// Conditions do not nest: the first {{/if}} closes the outer one, the
		// inner one is then unterminated, and the stray {{/if}} is an
		// unknown name.
		{ "{{if yes}}a{{if yes}}b{{/if}}c{{/if}}", "a{{if yes}}bc" },
	};
	check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(TemplateFillerTest, UnterminatedCommandsLeaveTheRestUnchanged) {
	// What comes before the unfinished command is still filled in. From its opening braces on, the
	// text is copied as it is, even a complete {{name}} such as the one after {{if yes}}.
	const FillCase cases[] = {
		{ "{{name}} abc {{name", "&lt;b&gt; abc {{name" },
		{ "{{name}} {{if yes}}abc {{name}}", "&lt;b&gt; {{if yes}}abc {{name}}" },
		{ "no commands", "no commands" },
	};
	check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(TemplateFillerTest, UnknownOptionsAreReportedAndIgnored) {
	::testing::internal::CaptureStderr();
	// A hyphen cannot be part of an option name, so "x-y" is reported as two options. The raw
	// before it still takes effect.
	std::string result = Template::apply("{{path|bogus}}{{path|raw,x-y}}", params);
	std::string errors = ::testing::internal::GetCapturedStderr();
	EXPECT_EQ("a:<wbr>ba:b", result);
	EXPECT_EQ("Unknown template option 'bogus'\nUnknown template option 'x'\n"
		"Unknown template option 'y'\n", errors);
}

TEST_F(TemplateFillerTest, TemplateCanBeAppliedAgain) {
	Template tmpl("{{name}}");
	EXPECT_EQ("&lt;b&gt;", tmpl.apply(params));
	// Filling must leave the template's own text intact, or the second call would see the first
	// result.
	StringMap<StaticString> other;
	other.set("name", "x");
	EXPECT_EQ("x", tmpl.apply(other));
}

TEST(MakeBreakableTest, Cases) {
	// The input is text that is already escaped. A semicolon that ends a reference gets no break,
	// but one in plain text does: in "x&amp;y;z" only the second is followed by <wbr>. After an
	// "&" that is never closed, the rest is left alone.
	EXPECT_EQ("a=<wbr>b,<wbr>c", Template::makeBreakable("a=b,c"));
	EXPECT_EQ("x&amp;y;<wbr>z", Template::makeBreakable("x&amp;y;z"));
	EXPECT_EQ("a;<wbr>&#10;", Template::makeBreakable("a;&#10;"));
	EXPECT_EQ("&unterminated:", Template::makeBreakable("&unterminated:"));
}

} // anonymous namespace
