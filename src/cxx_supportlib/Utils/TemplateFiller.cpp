/*
 * Fills a text by rewriting it in place, from left to right. The instance form of apply() copies
 * the stored content into a State, and process() then finds one command at a time and hands it to
 * processCommand(), which picks substitution or condition. Each handler replaces its command and
 * returns the position just behind the new text, so scanning never re-reads what was inserted. A
 * condition runs process() again on a separate copy of its body.
 */
#include <Utils/TemplateFiller.h>
#include <StrIntTools/StrIntUtils.h>

#include <cstdio>

using std::string;

static const char COMMAND_BEGIN[] = "{{";
static const char COMMAND_END[] = "}}";
// The trailing space belongs to the prefix: "{{iffy}}" is an ordinary name, not a condition.
static const char IF_PREFIX[] = "if ";
static const char IF_END[] = "{{/if}}";
static const char BREAK_OPPORTUNITY[] = "<wbr>";


Template::Template(const StaticString &text)
	: content(text.data(), text.size())
	{ }

string
Template::apply(const StringMap<StaticString> &params) const {
	State state(content, params);
	process(state);
	return state.text;
}

string
Template::apply(const StaticString &text, const StringMap<StaticString> &params) {
	return Template(text).apply(params);
}

void
Template::process(State &state) {
	string::size_type pos = 0;
	while (pos != string::npos) {
		string::size_type start = state.text.find(COMMAND_BEGIN, pos);
		if (start == string::npos) {
			return;
		}
		string::size_type end = state.text.find(COMMAND_END, start + 2);
		if (end == string::npos) {
			return;
		}
		// Positions found earlier are stale after this call, because the text may have changed
		// length; only the returned one may be used.
		pos = processCommand(state, start, end);
	}
}

string::size_type
Template::processCommand(State &state, string::size_type start, string::size_type end) {
	string command = state.text.substr(start + 2, end - start - 2);
	if (command.compare(0, sizeof(IF_PREFIX) - 1, IF_PREFIX) == 0) {
		return processIf(state, start, end, command);
	} else {
		return processSubsitution(state, start, end, command);
	}
}

string::size_type
Template::processSubsitution(State &state, string::size_type start, string::size_type end,
	const string &command)
{
	string name;
	Options options;
	string::size_type sep = command.find('|');
	if (sep == string::npos) {
		name = command;
	} else {
		name = command.substr(0, sep);
		options = parseOptions(StaticString(command).substr(sep + 1));
	}

	StaticString param = state.params.get(name);
	string value;
	// An absent name and an empty value are treated alike. The default passes through the same
	// escaping as a real value unless raw is set.
	if (param.empty()) {
		value = options.defaultValue;
	} else {
		value = param.toString();
	}
	if (!options.raw) {
		// Escaping must come first: done afterwards, it would turn the inserted <wbr> tags into
		// visible text. makeBreakable() also relies on each "&" starting a character reference.
		value = makeBreakable(escapeHTML(value));
	}

	// The length covers both pairs of braces. In "Hi {{A}}!" start is 3 and end is 6, so 5
	// characters go; with the value "Bob" scanning resumes at 6, on the "!".
	state.text.replace(start, end + 2 - start, value);
	return start + value.size();
}

string::size_type
Template::processIf(State &state, string::size_type start, string::size_type end,
	const string &command)
{
	string name = command.substr(sizeof(IF_PREFIX) - 1);
	string::size_type bodyStart = end + 2;
	// The first end marker after the condition closes it, whatever lies between.
	string::size_type close = state.text.find(IF_END, bodyStart);
	if (close == string::npos) {
		return string::npos;
	}
	string::size_type constructEnd = close + sizeof(IF_END) - 1;

	StaticString param = state.params.get(name);
	if (!param.empty() && param != "false") {
		// State copies the body, so filling it leaves the positions in the outer text valid until
		// the replace below.
		State body(StaticString(state.text).substr(bodyStart, close - bodyStart),
			state.params);
		process(body);
		state.text.replace(start, constructEnd - start, body.text);
		return start + body.text.size();
	} else {
		state.text.erase(start, constructEnd - start);
		// The text that followed the construct now begins at start, so scanning continues there.
		return start;
	}
}

// Reads a comma-separated list. For "default=n/a,raw" the name ends at the "=", the value "n/a"
// runs to the comma, and the next round reads "raw". When an option is repeated, the last one
// wins.
Template::Options
Template::parseOptions(const StaticString &options) {
	Options result;
	string::size_type pos = 0;

	while (pos < options.size()) {
		char ch = options.data()[pos];
		if (ch == ',' || ch == ' ') {
			pos++;
			continue;
		}
		if (!isNameCharacter(ch)) {
			// Cannot begin a name: skip it so that parsing always progresses.
			pos++;
			continue;
		}

		string name = readOptionName(options, pos);
		while (pos < options.size() && options.data()[pos] == ' ') {
			pos++;
		}
		string value;
		if (pos < options.size() && options.data()[pos] == '=') {
			pos++;
			value = readOptionValue(options, pos);
		}

		if (name == "raw") {
			result.raw = true;
		} else if (name == "default") {
			result.defaultValue = value;
		} else {
			string message = "Unknown template option '" + name + "'\n";
			fwrite(message.data(), 1, message.size(), stderr);
		}
	}
	return result;
}

string
Template::readOptionName(const StaticString &options, string::size_type &pos) {
	string::size_type begin = pos;
	while (pos < options.size() && isNameCharacter(options.data()[pos])) {
		pos++;
	}
	return string(options.data() + begin, pos - begin);
}

string
Template::readOptionValue(const StaticString &options, string::size_type &pos) {
	string::size_type begin = pos;
	// Only a comma ends a value, so spaces inside or after it are kept.
	while (pos < options.size() && options.data()[pos] != ',') {
		pos++;
	}
	return string(options.data() + begin, pos - begin);
}

bool
Template::isNameCharacter(char ch) {
	return (ch >= 'a' && ch <= 'z')
		|| (ch >= 'A' && ch <= 'Z')
		|| (ch >= '0' && ch <= '9')
		|| ch == '_';
}

string
Template::makeBreakable(const StaticString &text) {
	string result;
	// Only an estimate that saves reallocations; the string still grows if more breaks are needed.
	result.reserve(text.size() * 1.25);
	const char *pos = text.data();
	const char *end = text.data() + text.size();

	while (pos < end) {
		char ch = *pos;
		if (ch == '&') {
			// A character reference: copy it whole, up to and including ';'.
			const char *refEnd = pos;
			// The ";" that ends a reference must not get a break of its own, as a plain one does.
			// Without a ";" the rest of the text is copied unchanged.
			while (refEnd < end && *refEnd != ';') {
				refEnd++;
			}
			if (refEnd < end) {
				refEnd++;
			}
			result.append(pos, refEnd - pos);
			pos = refEnd;
			continue;
		}
		result.push_back(ch);
		if (ch == ',' || ch == ':' || ch == ';' || ch == '=') {
			result.append(BREAK_OPPORTUNITY, sizeof(BREAK_OPPORTUNITY) - 1);
		}
		pos++;
	}
	return result;
}
