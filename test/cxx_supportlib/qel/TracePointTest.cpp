/*
 * Checks the list of trace points in a thread's context and the exceptions that take their
 * backtrace from it. A trace point enters the calling thread's list when constructed and leaves it
 * when destroyed, and format_backtrace() prints the list newest first. The fixture installs a
 * context before each test and frees it afterwards; the last test runs without one.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <qel/tracable_exception.h>

using namespace qel;

namespace {

// Gives the test thread a qel context of its own, as qel threads have.
class TracePointTest: public ::testing::Test {
protected:
	void SetUp() override {
		set_thread_local_context(thread_local_context::make_shared_ptr());
	}

	void TearDown() override {
		free_thread_local_context();
	}
};

bool
fillAll(char *buf, unsigned int size, void *) {
	// Leaves no terminating null, so the code that prints the text has to bound it itself.
	memset(buf, 'x', size);
	return true;
}

bool
addNothing(char *, unsigned int, void *) {
	return false;
}

bool
copyArgument(char *buf, unsigned int size, void *arg) {
	strncpy(buf, (const char *) arg, size);
	return true;
}

} // namespace

TEST_F(TracePointTest, FormatsNewestFirstWithBaseNameAndData) {
	trace_point outer("void outer()", "/src/dir/Outer.cpp", 10, "some data");
	trace_point inner("int inner(int)", "Inner.cpp", 20, (const char *) nullptr);
	// With no file name, the line number and the data are left out as well, so "hidden" must not
	// show up.
	trace_point noFile("void noFile()", nullptr, 30, "hidden");

	EXPECT_EQ("     in 'void noFile()'\n"
		"     in 'int inner(int)' (Inner.cpp:20)\n"
		"     in 'void outer()' (Outer.cpp:10) -- some data\n",
		format_backtrace(get_thread_local_context()->backtrace_list));
}

TEST_F(TracePointTest, CallbackTexts) {
	trace_point full("f", "a.cpp", 1, fillAll, nullptr);
	trace_point none("g", "b.cpp", 2, addNothing, nullptr);
	// The final `true` makes this point detached: it never enters the list, which therefore holds
	// two entries, not three.
	trace_point detached("h", "c.cpp", 3, fillAll, nullptr, true);

	EXPECT_EQ(2u, get_thread_local_context()->backtrace_list.size());
	// A callback that returns false adds no " -- " part, and the unterminated text of fillAll()
	// ends after 63 characters.
	EXPECT_EQ("     in 'g' (b.cpp:2)\n"
		"     in 'f' (a.cpp:1) -- " + std::string(63, 'x') + "\n",
		format_backtrace(get_thread_local_context()->backtrace_list));
}

TEST_F(TracePointTest, EmptyListAndUpdate) {
	EXPECT_EQ("     (empty)", format_backtrace(get_thread_local_context()->backtrace_list));
	trace_point p("f", "a.cpp", 1, (const char *) nullptr);
	// Replaces file and line but keeps the function name.
	p.update("b.cpp", 99);
	EXPECT_EQ("     in 'f' (b.cpp:99)\n",
		format_backtrace(get_thread_local_context()->backtrace_list));
}

TEST_F(TracePointTest, EndedTracePointsLeaveTheList) {
	{
		trace_point p("f", "a.cpp", 1, (const char *) nullptr);
		trace_point q("g", "a.cpp", 2, (const char *) nullptr);
	}
	EXPECT_TRUE(get_thread_local_context()->backtrace_list.empty());
}

TEST_F(TracePointTest, ExceptionKeepsTextsOfEndedTracePointsAndDeadObjects) {
	std::unique_ptr<tracable_exception> e;
	{
		std::string label("label of a short-lived object");
		trace_point p("void work()", "Work.cpp", 5, copyArgument, (void *) label.c_str());
		trace_point q("void step()", "Step.cpp", 6, "static");
		// The text has to be made in this constructor, while both trace points and the label still
		// exist. After the block the list is empty and could supply nothing.
		e.reset(new tracable_exception());
		label.assign(label.size(), '#');  // formatting later must not read this
	}
	std::string expected = "     in 'void step()' (Step.cpp:6) -- static\n"
		"     in 'void work()' (Work.cpp:5) -- label of a short-lived object\n";
	EXPECT_EQ(expected, e->backtrace());
	EXPECT_STREQ("qel::tracable_exception", e->what());

	// The copy is read after its source was destroyed, so it must have a backtrace text of its
	// own.
	tracable_exception copy(*e);
	e.reset();
	EXPECT_EQ(expected, copy.backtrace());

	tracable_exception assigned(tracable_exception::no_backtrace{});
	EXPECT_EQ("     (empty)", assigned.backtrace());
	assigned = copy;
	// Self-assignment must not free the text before copying it.
	assigned = assigned;
	EXPECT_EQ(expected, assigned.backtrace());
}

TEST(TracePointWithoutContextTest, ExceptionsAndTracePointsWithoutContext) {
	trace_point p("f", "a.cpp", 1, "data");
	// Without a context there is no list to join, so the trace point becomes detached unasked, and
	// an exception gets an empty backtrace.
	EXPECT_TRUE(p.is_detached);
	tracable_exception e;
	EXPECT_EQ("     (empty)", e.backtrace());
}
