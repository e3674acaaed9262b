/*
 * Turns lists of trace points into readable text and lets an exception carry such a list away from
 * the throwing thread. The default constructor copies the calling thread's live list under its
 * backtrace_lock, running data callbacks at once, so backtrace() later needs neither that thread
 * nor its stack. Copying an exception duplicates the rendered entries, and both live and captured
 * lists end up in format_backtrace().
 */
#include <qel/tracable_exception.h>
#include <cstring>

namespace qel {

// A data callback gets this many bytes; one more is reserved for the NUL.
static const unsigned int CALLBACK_BUFFER_SIZE = 64;

static const char *
base_name(const char *path) {
	const char *slash = strrchr(path, '/');
	return slash == nullptr ? path : slash + 1;
}

// Asks a callback trace point for its text; false when it adds none.
static bool
render_callback(const trace_point &p, char (&buf)[CALLBACK_BUFFER_SIZE]) {
	// The zero fill ends the text even when the callback writes no NUL; a callback that uses all
	// 63 bytes is ended by index 63, which it was not offered.
	memset(buf, 0, sizeof(buf));
	if (p.u.data_callback == nullptr
	 || !p.u.data_callback(buf, CALLBACK_BUFFER_SIZE - 1, p.callback_arg))
	{
		return false;
	}
	buf[CALLBACK_BUFFER_SIZE - 1] = '\0';
	return true;
}

std::string
format_backtrace(const std::vector<trace_point *> &list) {
	if (list.empty()) {
		return "     (empty)";
	}

	std::string result;
	// New points are appended at the back, so walking backwards prints the innermost call first.
	for (std::vector<trace_point *>::const_reverse_iterator it = list.rbegin();
		it != list.rend(); it++)
	{
		const trace_point *p = *it;
		result.append("     in '");
		result.append(p->function_name);
		result.append("'");
		if (p->source_file != nullptr) {
			result.append(" (");
			result.append(base_name(p->source_file));
			result.append(":");
			result.append(std::to_string(p->line));
			result.append(")");
			if (p->uses_callback) {
				char buf[CALLBACK_BUFFER_SIZE];
				if (render_callback(*p, buf)) {
					result.append(" -- ");
					result.append(buf);
				}
			} else if (p->u.static_data != nullptr) {
				result.append(" -- ");
				result.append(p->u.static_data);
			}
		}
		result.append("\n");
	}
	return result;
}


// The point refers to this object's own string, so an entry must stay at one address; hence the
// separate heap allocations.
tracable_exception::captured_point::captured_point(const trace_point &original,
	const char *renderedData)
	: point(original.function_name, original.source_file, original.line,
		(const char *) nullptr, trace_point::detached())
{
	if (renderedData != nullptr) {
		data = renderedData;
		point.u.static_data = data.c_str();
	}
}

tracable_exception::tracable_exception() {
	thread_local_context *ctx = get_thread_local_context();
	if (ctx == nullptr) {
		return;
	}

	// Callbacks run with this non-recursive lock held, so one that constructs a tracable_exception
	// by default would spin forever.
	spin_lock::scoped_lock l(ctx->backtrace_lock);
	backtrace_copy.reserve(ctx->backtrace_list.size());
	for (const trace_point *p : ctx->backtrace_list) {
		const char *data;
		char buf[CALLBACK_BUFFER_SIZE];
		if (p->uses_callback) {
			data = render_callback(*p, buf) ? buf : nullptr;
		} else {
			data = p->u.static_data;
		}
		backtrace_copy.emplace_back(new captured_point(*p, data));
	}
}

tracable_exception::tracable_exception(const no_backtrace &) { }

tracable_exception::tracable_exception(const tracable_exception &other)
	: std::exception(other)
{
	copy_from(other);
}

tracable_exception &
tracable_exception::operator=(const tracable_exception &other) {
	// Without this test, self-assignment would clear the entries before copying them.
	if (this != &other) {
		std::exception::operator=(other);
		backtrace_copy.clear();
		copy_from(other);
	}
	return *this;
}

tracable_exception::~tracable_exception() noexcept { }

void
tracable_exception::copy_from(const tracable_exception &other) {
	backtrace_copy.reserve(other.backtrace_copy.size());
	for (const std::unique_ptr<captured_point> &p : other.backtrace_copy) {
		// The text is already rendered, so no callback runs again; null data stays null.
		backtrace_copy.emplace_back(new captured_point(p->point,
			p->point.u.static_data));
	}
}

const char *
tracable_exception::what() const noexcept {
	return "qel::tracable_exception";
}

std::string
tracable_exception::backtrace() const {
	std::vector<trace_point *> list;
	list.reserve(backtrace_copy.size());
	for (const std::unique_ptr<captured_point> &p : backtrace_copy) {
		list.push_back(&p->point);
	}
	return format_backtrace(list);
}

} // namespace qel
