/*
 * The system's exception family and the C error record HC_Error.
 *
 * Every failure is thrown as one of the classes below; all derive from
 * qel::tracable_exception and so carry the throwing thread's trace points.
 * All are copyable (a copy keeps the same texts and backtrace), because the
 * application pool rethrows copies on other threads.
 *
 * HC_Error is filled at the boundary of C-callable functions from a caught
 * exception and owned by the C caller. This header can be included from C,
 * which then sees only the record and its init/destroy functions.
 */
#ifndef _CORVANE_EXCEPTIONS_H_
#define _CORVANE_EXCEPTIONS_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
	/* The error text, or NULL when no error was recorded. */
	const char *message;
	/* The errno of a system failure, or -1. */
	int errnoCode;
	/* Set when `message` is static storage and must not be freed. */
	unsigned int messageIsStatic: 1;
} HC_Error;

/* Sets an empty record: no message, errnoCode -1. */
void hc_error_init(HC_Error *error);
/* Frees the message unless it is static; errnoCode stays. */
void hc_error_destroy(HC_Error *error);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus

#include <exception>
#include <string>
#include <boost/cstdint.hpp>
#include <qel/tracable_exception.h>

// Copies `e` into `error` (may be null), freeing an earlier message. Never
// throws; on allocation failure the message is a static text.
void hc_error_set(const std::exception &e, HC_Error *error);

// A failed system call: the caller's brief text plus errno and its system
// text. what() is "brief: <strerror text> (errno=N)".
class SystemException: public qel::tracable_exception {
private:
	std::string briefMessage;
	std::string systemMessage;
	std::string fullMessage;
	int errorCode;

public:
	SystemException(const std::string &briefMessage, int errorCode);
	virtual ~SystemException() noexcept;
	virtual const char *what() const noexcept;

	// Replaces the brief text; the system text and errno stay.
	void setBriefMessage(const std::string &message);
	std::string brief() const { return briefMessage; }
	std::string sys() const { return systemMessage; }
	int code() const { return errorCode; }
};

// A failed system call on a named file or directory.
class FileSystemException: public SystemException {
private:
	std::string m_filename;

public:
	FileSystemException(const std::string &message, int errorCode,
		const std::string &filename);
	virtual ~FileSystemException() noexcept;

	std::string filename() const { return m_filename; }
};

// A clock that cannot be read.
class TimeRetrievalException: public SystemException {
public:
	TimeRetrievalException(const std::string &message, int errorCode);
	virtual ~TimeRetrievalException() noexcept;
};

// Defines an exception class whose what() is the message it was made with.
#define CORVANE_MESSAGE_EXCEPTION(Name, Base) \
	class Name: public Base { \
	private: \
		std::string message; \
	public: \
		explicit Name(const std::string &message); \
		virtual ~Name() noexcept; \
		virtual const char *what() const noexcept; \
	}

// Defines a subclass that adds nothing to its base's message.
#define CORVANE_DERIVED_EXCEPTION(Name, Base) \
	class Name: public Base { \
	public: \
		explicit Name(const std::string &message): Base(message) { } \
		virtual ~Name() noexcept; \
	}

// An I/O or protocol failure without an errno.
CORVANE_MESSAGE_EXCEPTION(IOException, qel::tracable_exception);
CORVANE_DERIVED_EXCEPTION(FileNotFoundException, IOException);
// An unexpected end of stream.
CORVANE_DERIVED_EXCEPTION(EOFException, IOException);
CORVANE_MESSAGE_EXCEPTION(ConfigurationException, qel::tracable_exception);
// An invalid argument or input value.
CORVANE_MESSAGE_EXCEPTION(ArgumentException, qel::tracable_exception);
CORVANE_DERIVED_EXCEPTION(InvalidModeStringException, ArgumentException);
CORVANE_MESSAGE_EXCEPTION(RuntimeException, qel::tracable_exception);
// An operation that ran out of its time budget.
CORVANE_MESSAGE_EXCEPTION(TimeoutException, qel::tracable_exception);
// Refused for lack of authorisation, or input beyond a protective size limit.
CORVANE_MESSAGE_EXCEPTION(SecurityException, qel::tracable_exception);
CORVANE_DERIVED_EXCEPTION(NonExistentUserException, SecurityException);
CORVANE_DERIVED_EXCEPTION(NonExistentGroupException, SecurityException);
// Malformed text (URL encoding, query strings).
CORVANE_MESSAGE_EXCEPTION(SyntaxError, qel::tracable_exception);

#undef CORVANE_MESSAGE_EXCEPTION
#undef CORVANE_DERIVED_EXCEPTION

// An application-pool checkout that was aborted.
class GetAbortedException: public qel::tracable_exception {
private:
	std::string message;

public:
	explicit GetAbortedException(const std::string &message);
	// Captures no trace points and keeps an empty message.
	explicit GetAbortedException(const qel::tracable_exception::no_backtrace &tag);
	virtual ~GetAbortedException() noexcept;
	virtual const char *what() const noexcept;
};

// A checkout refused because the group's request queue is full. Captures no
// trace points: a full queue is load, not a fault.
class RequestQueueFullException: public GetAbortedException {
private:
	std::string queueFullMessage;

public:
	explicit RequestQueueFullException(boost::uint32_t maxQueueSize);
	virtual ~RequestQueueFullException() noexcept;
	virtual const char *what() const noexcept;
};

#endif /* __cplusplus */

#endif
