/*
 * Turns failures into text: an errno becomes a stored message for system exceptions, and a caught
 * C++ exception becomes a C record. Messages are composed in the constructors, so what() only
 * returns a pointer into the exception object and has nothing left that can fail. Macros generate
 * the identical bodies of the plain message classes. A C record goes through init, any number of
 * sets, then destroy; its static flag decides whether the text is passed to free().
 */
#include <Exceptions.h>
#include <cstdlib>
#include <cstring>
#include <new>

// Static storage, because it is needed just when strdup has failed to allocate.
static const char UNKNOWN_ERROR_MESSAGE[] =
	"Unknown error message (unable to allocate memory for the message)";

// The two strerror_r variants (GNU returns the text, XSI fills the buffer);
// overloading picks whichever the C library declares.
[[maybe_unused]] static const char *
strerrorResult(int result, const char *buf) {
	return result == 0 ? buf : "Unknown error";
}

[[maybe_unused]] static const char *
strerrorResult(const char *result, const char *) {
	return result;
}

// strerror() shares one buffer between threads; exceptions are made on many.
static std::string
systemErrorText(int errorCode) {
	char buf[256];
	buf[0] = '\0';
	// The returned pointer is used rather than buf, since the GNU variant may return a text that
	// lies elsewhere. It is copied into the std::string before buf goes out of scope.
	return strerrorResult(strerror_r(errorCode, buf, sizeof(buf)), buf);
}


// Members are initialised in declaration order, so systemMessage is ready when fullMessage is
// joined. On Linux, "Cannot open" with code 2 gives "Cannot open: No such file or directory
// (errno=2)".
SystemException::SystemException(const std::string &message, int code)
	: briefMessage(message),
	  systemMessage(systemErrorText(code) + " (errno=" + std::to_string(code) + ")"),
	  fullMessage(briefMessage + ": " + systemMessage),
	  errorCode(code)
{ }

SystemException::~SystemException() noexcept { }

const char *
SystemException::what() const noexcept {
	return fullMessage.c_str();
}

void
SystemException::setBriefMessage(const std::string &message) {
	// The joined text is rebuilt too, so a pointer obtained from what() earlier may no longer be
	// valid.
	briefMessage = message;
	fullMessage = briefMessage + ": " + systemMessage;
}

FileSystemException::FileSystemException(const std::string &message,
	int errorCode, const std::string &filename)
	: SystemException(message, errorCode),
	  m_filename(filename)
{ }

FileSystemException::~FileSystemException() noexcept { }

TimeRetrievalException::TimeRetrievalException(const std::string &message,
	int errorCode)
	: SystemException(message, errorCode)
{ }

TimeRetrievalException::~TimeRetrievalException() noexcept { }


#define CORVANE_MESSAGE_EXCEPTION_IMPL(Name) \
	Name::Name(const std::string &m): message(m) { } \
	Name::~Name() noexcept { } \
	const char *Name::what() const noexcept { return message.c_str(); }

#define CORVANE_DERIVED_EXCEPTION_IMPL(Name) \
	Name::~Name() noexcept { }

CORVANE_MESSAGE_EXCEPTION_IMPL(IOException)
CORVANE_DERIVED_EXCEPTION_IMPL(FileNotFoundException)
CORVANE_DERIVED_EXCEPTION_IMPL(EOFException)
CORVANE_MESSAGE_EXCEPTION_IMPL(ConfigurationException)
CORVANE_MESSAGE_EXCEPTION_IMPL(ArgumentException)
CORVANE_DERIVED_EXCEPTION_IMPL(InvalidModeStringException)
CORVANE_MESSAGE_EXCEPTION_IMPL(RuntimeException)
CORVANE_MESSAGE_EXCEPTION_IMPL(TimeoutException)
CORVANE_MESSAGE_EXCEPTION_IMPL(SecurityException)
CORVANE_DERIVED_EXCEPTION_IMPL(NonExistentUserException)
CORVANE_DERIVED_EXCEPTION_IMPL(NonExistentGroupException)
CORVANE_MESSAGE_EXCEPTION_IMPL(SyntaxError)


GetAbortedException::GetAbortedException(const std::string &m)
	: message(m)
{ }

GetAbortedException::GetAbortedException(
	const qel::tracable_exception::no_backtrace &tag)
	: qel::tracable_exception(tag)
{ }

GetAbortedException::~GetAbortedException() noexcept { }

const char *
GetAbortedException::what() const noexcept {
	return message.c_str();
}

RequestQueueFullException::RequestQueueFullException(boost::uint32_t maxQueueSize)
	: GetAbortedException(qel::tracable_exception::no_backtrace()),
	  queueFullMessage("Request queue full (configured max. size: "
		+ std::to_string(maxQueueSize) + ")")
{ }

RequestQueueFullException::~RequestQueueFullException() noexcept { }

// The base was built from the tag and its message is empty, so this class has to return its own
// text.
const char *
RequestQueueFullException::what() const noexcept {
	return queueFullMessage.c_str();
}


// Must run before the first hc_error_set(), which would otherwise take an uninitialised pointer
// for a heap message and free it.
extern "C" void
hc_error_init(HC_Error *error) {
	error->message = nullptr;
	error->errnoCode = -1;
	error->messageIsStatic = 0;
}

extern "C" void
hc_error_destroy(HC_Error *error) {
	if (error->messageIsStatic) {
		return;
	}
	free(const_cast<char *>(error->message));
	// With the pointer cleared, a second destroy does nothing, since free() accepts null.
	error->message = nullptr;
	error->messageIsStatic = 0;
}

void
hc_error_set(const std::exception &e, HC_Error *error) {
	if (error == nullptr) {
		return;
	}
	if (error->message != nullptr && !error->messageIsStatic) {
		free(const_cast<char *>(error->message));
	}

	const char *copy = strdup(e.what());
	if (copy == nullptr) {
		error->message = UNKNOWN_ERROR_MESSAGE;
		error->messageIsStatic = 1;
	} else {
		error->message = copy;
		error->messageIsStatic = 0;
	}

	// Subclasses such as FileSystemException match as well and pass on their errno; a
	// TimeoutException gives -1.
	const SystemException *sysError = dynamic_cast<const SystemException *>(&e);
	error->errnoCode = sysError != nullptr ? sysError->code() : -1;
}
