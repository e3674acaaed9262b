// Trace points and the root of the system's exceptions.
//
// A qel::trace_point is a scoped record on the stack that marks what a thread
// is doing; it lists itself on the calling thread's backtrace list (when the
// thread has a qel context) and unlists itself when it ends. Trace points of
// one thread must end in reverse order of creation, on that thread. No text is
// copied: function name, file and data must outlive the trace point (use
// string literals).
//
// qel::tracable_exception copies the active trace points of the throwing
// thread when it is constructed, so a caught exception tells where the thread
// was. Data callbacks are rendered into the copy at that moment: formatting an
// exception later never calls back into objects that may be gone.
#ifndef _CORVANE_QEL_TRACABLE_EXCEPTION_H_
#define _CORVANE_QEL_TRACABLE_EXCEPTION_H_

#include <cassert>
#include <exception>
#include <memory>
#include <string>
#include <vector>
#include <boost/cstdint.hpp>
#include <qel/thread_local_context.h>

namespace qel {

struct trace_point {
	// Writes extra text into `buf` (at most `size` bytes) when the trace point
	// is formatted; returns false to add nothing.
	typedef bool (*data_callback_t)(char *buf, unsigned int size, void *arg);

	// Tag: a trace point that is on no backtrace list.
	struct detached { };

	const char *function_name;
	const char *source_file;
	union {
		const char *static_data;
		data_callback_t data_callback;
	} u;
	void *callback_arg;
	boost::uint16_t line;
	bool is_detached;
	bool uses_callback;

	trace_point(const char *function, const char *file, unsigned int line,
		const char *data)
		: function_name(function),
		  source_file(file),
		  callback_arg(nullptr),
		  line(line),
		  is_detached(false),
		  uses_callback(false)
	{
		u.static_data = data;
		attach();
	}

	trace_point(const char *function, const char *file, unsigned int line,
		data_callback_t callback, void *arg, bool detach = false)
		: function_name(function),
		  source_file(file),
		  callback_arg(arg),
		  line(line),
		  is_detached(detach),
		  uses_callback(true)
	{
		u.data_callback = callback;
		if (!detach) {
			attach();
		}
	}

	trace_point(const char *function, const char *file, unsigned int line,
		const char *data, const detached &)
		: function_name(function),
		  source_file(file),
		  callback_arg(nullptr),
		  line(line),
		  is_detached(true),
		  uses_callback(false)
	{
		u.static_data = data;
	}

	~trace_point() {
		if (is_detached) {
			return;
		}
		thread_local_context *ctx = get_thread_local_context();
		if (ctx != nullptr) {
			spin_lock::scoped_lock l(ctx->backtrace_lock);
			assert(!ctx->backtrace_list.empty());
			ctx->backtrace_list.pop_back();
		}
	}

	trace_point(const trace_point &) = delete;
	trace_point &operator=(const trace_point &) = delete;

	// Moves the trace point within its function. Takes no lock: a torn read
	// by a formatting thread only shows a slightly wrong position.
	void update(const char *file, unsigned int newLine) {
		source_file = file;
		line = newLine;
	}

private:
	void attach() {
		thread_local_context *ctx = get_thread_local_context();
		if (ctx != nullptr) {
			spin_lock::scoped_lock l(ctx->backtrace_lock);
			ctx->backtrace_list.push_back(this);
		} else {
			is_detached = true;
		}
	}
};

// The text of a list of trace points, newest first; "     (empty)" for none.
std::string format_backtrace(const std::vector<trace_point *> &list);

class tracable_exception: public std::exception {
public:
	// Tag: an exception that captures no trace points.
	struct no_backtrace { };

	tracable_exception();
	explicit tracable_exception(const no_backtrace &);
	tracable_exception(const tracable_exception &other);
	tracable_exception &operator=(const tracable_exception &other);
	virtual ~tracable_exception() noexcept;

	virtual const char *what() const noexcept;
	// The formatted trace points captured at construction.
	virtual std::string backtrace() const;

private:
	// A detached copy of a trace point; a callback's text is kept rendered
	// in `data` and referred to as static data.
	struct captured_point {
		trace_point point;
		std::string data;

		captured_point(const trace_point &original, const char *renderedData);
	};

	std::vector<std::unique_ptr<captured_point>> backtrace_copy;

	void copy_from(const tracable_exception &other);
};

} // namespace qel

// Marks the rest of the enclosing scope as the current position of the
// enclosing function; UPDATE_TRACE_POINT() moves it to a later line.
#define TRACE_POINT() \
	qel::trace_point __qel_trace_point(__PRETTY_FUNCTION__, __FILE__, __LINE__, (const char *) nullptr)
#define TRACE_POINT_WITH_NAME(name) \
	qel::trace_point __qel_trace_point(name, __FILE__, __LINE__, (const char *) nullptr)
#define TRACE_POINT_WITH_DATA(data) \
	qel::trace_point __qel_trace_point(__PRETTY_FUNCTION__, __FILE__, __LINE__, data)
#define TRACE_POINT_WITH_DATA_FUNCTION(func, arg) \
	qel::trace_point __qel_trace_point(__PRETTY_FUNCTION__, __FILE__, __LINE__, func, arg)
#define UPDATE_TRACE_POINT() \
	__qel_trace_point.update(__FILE__, __LINE__)

#endif
