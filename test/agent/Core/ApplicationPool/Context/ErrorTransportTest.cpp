// Exceptions carried to another thread keep their type and message; a
// foreign type becomes a plain tracable exception.
#include <gtest/gtest.h>
#include <cerrno>
#include <functional>
#include <typeinfo>

#include <Core/ApplicationPool/ErrorTransport.h>
#include <Core/SpawningKit/Config.h>
#include <Core/SpawningKit/Exceptions.h>
#include <Core/SpawningKit/Journey.h>
#include <Exceptions.h>
#include <qel/interruption.h>

using namespace ApplicationPool2;

namespace {

// Sends a table of exceptions through copyException() and rethrowException() and compares dynamic
// type and message after both steps. ForeignException is the type that copyException() does not
// know: it arrives as the base class, without its own what() text. Separate tests cover the extra
// fields of a file system error and the copying of a string into a region pool.
class ForeignException: public qel::tracable_exception {
public:
	virtual const char *what() const noexcept override {
		return "foreign";
	}
};

struct TransportCase {
	const char *name;
	std::function<ExceptionPtr ()> make;
	// A reference is enough, because type_info objects live until the program ends.
	const std::type_info &type;
	std::string message;
};

template<typename T>
std::function<ExceptionPtr ()>
maker(const T &e) {
	// Captures the exception by value with its full type, so the function still works after the
	// temporary it was made from is gone.
	return [e]() { return copyException(e); };
}

SpawningKit::SpawnException
spawnError() {
	SpawningKit::Journey journey(SpawningKit::SPAWN_DIRECTLY, false);
	// Marks the step in which the spawn failed before the exception is built from the journey.
	journey.setStepErrored(SpawningKit::SPAWNING_KIT_PREPARATION, true);
	SpawningKit::Config config;
	return SpawningKit::SpawnException(RuntimeException("it broke"), journey, &config);
}

TEST(ErrorTransportTest, CopiesAndRethrowsKeepTypeAndMessage) {
	// Made once, so that the copied exception and the expected message come from the same object.
	SpawningKit::SpawnException spawn = spawnError();
	const TransportCase cases[] = {
		{ "file system", maker(FileSystemException("Cannot open", ENOENT, "/f")),
			typeid(FileSystemException), FileSystemException("Cannot open", ENOENT, "/f").what() },
		{ "system", maker(SystemException("Cannot read", EIO)),
			typeid(SystemException), SystemException("Cannot read", EIO).what() },
		{ "end of file", maker(EOFException("eof")), typeid(EOFException), "eof" },
		{ "queue full", maker(RequestQueueFullException(7)),
			typeid(RequestQueueFullException), RequestQueueFullException(7).what() },
		{ "aborted", maker(GetAbortedException("detached")),
			typeid(GetAbortedException), "detached" },
		{ "spawn error", maker(spawn), typeid(SpawningKit::SpawnException), spawn.what() },
		{ "invalid mode", maker(InvalidModeStringException("bad mode")),
			typeid(InvalidModeStringException), "bad mode" },
		{ "runtime", maker(RuntimeException("boom")), typeid(RuntimeException), "boom" },
		{ "no such user", maker(NonExistentUserException("nobody")),
			typeid(NonExistentUserException), "nobody" },
		{ "interruption", maker(qel::thread_interrupted()),
			typeid(qel::thread_interrupted), qel::thread_interrupted().what() },
		{ "foreign", maker(ForeignException()), typeid(qel::tracable_exception),
			"qel::tracable_exception" },
	};
	for (const TransportCase &c: cases) {
		SCOPED_TRACE(c.name);
		ExceptionPtr copy = c.make();
		// typeid on a dereferenced polymorphic pointer gives the dynamic type, so a copy sliced to
		// its base class would show here.
		EXPECT_EQ(std::string(c.type.name()), typeid(*copy).name());
		EXPECT_EQ(c.message, copy->what());
		try {
			// Catching by reference to the base class keeps the thrown type visible to the check
			// below.
			rethrowException(copy);
		} catch (const qel::tracable_exception &e) {
			EXPECT_EQ(std::string(c.type.name()), typeid(e).name());
			EXPECT_EQ(c.message, e.what());
		}
	}
}

TEST(ErrorTransportTest, AFileSystemErrorKeepsItsErrnoAndFile) {
	ExceptionPtr copy = copyException(FileSystemException("Cannot open", ENOENT, "/f"));
	try {
		rethrowException(copy);
	} catch (const FileSystemException &e) {
		// Type and message alone would not show that these two fields were carried over.
		EXPECT_EQ(ENOENT, e.code());
		EXPECT_EQ("/f", e.filename());
	}
}

TEST(ErrorTransportTest, RecreateStringCopiesIntoTheRegionPool) {
	cvn_pool_t *pool = cvn_create_pool(16384);
	std::string original = "text";
	StaticString str(original);
	recreateString(pool, str);
	// Both words have four letters, so the buffer is overwritten in place; a string still pointing
	// at it would read "gone".
	original = "gone";
	EXPECT_EQ("text", str.toString());
	// The copied text lives in the pool, so str must not be read after this.
	cvn_destroy_pool(pool);
}

} // namespace
