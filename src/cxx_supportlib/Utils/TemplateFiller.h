// Template: fills a text with named values. The spawning kit renders its
// error pages with it. Syntax:
//   {{NAME}}              the value, HTML-escaped and breakable at punctuation
//   {{NAME|raw}}          the value as it is
//   {{NAME|default=TEXT}} TEXT when the value is empty or absent
//   {{if NAME}}...{{/if}} the body when the value is neither empty nor "false"
// Inserted values are never scanned for commands; conditions do not nest.
// Keeping raw values safe is the template's job, not the filler's.
//
// Stateless apart from its own copy of the text; apply() may be called from
// several threads at once.
#ifndef _CORVANE_UTILS_TEMPLATE_FILLER_H_
#define _CORVANE_UTILS_TEMPLATE_FILLER_H_

#include <string>

#include <StaticString.h>
#include <DataStructures/StringMap.h>

class Template {
public:
	struct Options {
		bool raw;
		std::string defaultValue;

		Options()
			: raw(false)
			{ }
	};

	// The text being filled, edited in place.
	struct State {
		std::string text;
		const StringMap<StaticString> &params;

		State(const StaticString &_text, const StringMap<StaticString> &_params)
			: text(_text.data(), _text.size()),
			  params(_params)
			{ }
	};

private:
	std::string content;

public:
	explicit Template(const StaticString &text);

	// The filled text. Never fails: unknown names become empty text,
	// unterminated commands leave the rest of the text as it is, unknown
	// options are reported on standard error.
	std::string apply(const StringMap<StaticString> &params) const;
	static std::string apply(const StaticString &text, const StringMap<StaticString> &params);

	// The steps of apply(), public for tests.
	static void process(State &state);
	// Handle the command between the "{{" at `start` and the "}}" at `end`;
	// return where scanning continues, or std::string::npos to stop.
	static std::string::size_type processCommand(State &state,
		std::string::size_type start, std::string::size_type end);
	static std::string::size_type processSubsitution(State &state,
		std::string::size_type start, std::string::size_type end,
		const std::string &command);
	static std::string::size_type processIf(State &state,
		std::string::size_type start, std::string::size_type end,
		const std::string &command);
	static Options parseOptions(const StaticString &options);
	static std::string readOptionName(const StaticString &options, std::string::size_type &pos);
	static std::string readOptionValue(const StaticString &options, std::string::size_type &pos);
	static bool isNameCharacter(char ch);
	// Inserts "<wbr>" after every ",", ":", ";" and "=", leaving character
	// references ("&...;") intact.
	static std::string makeBreakable(const StaticString &text);
};

#endif
