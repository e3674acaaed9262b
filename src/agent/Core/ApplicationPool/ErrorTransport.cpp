/*
 * Keeps an exception's type across threads by trying a fixed list of types with dynamic_cast, once
 * when storing it and again when throwing it. The first match wins, so a base tested before its
 * derived type would slice the object down to the base. A type to be carried must stand in both
 * lists; absent from either, it arrives as a listed base or as qel::tracable_exception.
 */
#include <Core/ApplicationPool/ErrorTransport.h>

#include <boost/thread/exceptions.hpp>

#include <Core/SpawningKit/Exceptions.h>
#include <Exceptions.h>
#include <qel/interruption.h>

namespace ApplicationPool2 {

namespace {

// A heap copy of `e` as T when it is one.
template<typename T>
bool
copyAs(const qel::tracable_exception &e, ExceptionPtr &result) {
	const T *typed = dynamic_cast<const T *>(&e);
	if (typed == nullptr) {
		return false;
	}
	// Built as T and not as the base, since rethrowException recognises the type by the stored
	// object's dynamic type.
	result = std::make_shared<T>(*typed);
	return true;
}

// Throws a copy of `e` as T when it is one.
template<typename T>
void
throwIf(const qel::tracable_exception &e) {
	const T *typed = dynamic_cast<const T *>(&e);
	if (typed != nullptr) {
		// Throws a fresh copy, so the shared object stays unchanged for other threads that hold
		// it.
		throw T(*typed);
	}
}

} // namespace

ExceptionPtr
copyException(const qel::tracable_exception &e) {
	ExceptionPtr result;
	// Derived types before their bases.
	if (copyAs<FileSystemException>(e, result)
	 || copyAs<TimeRetrievalException>(e, result)
	 || copyAs<SystemException>(e, result)
	 || copyAs<FileNotFoundException>(e, result)
	 || copyAs<EOFException>(e, result)
	 || copyAs<IOException>(e, result)
	 || copyAs<ConfigurationException>(e, result)
	 || copyAs<RequestQueueFullException>(e, result)
	 || copyAs<GetAbortedException>(e, result)
	 || copyAs<SpawningKit::SpawnException>(e, result)
	 || copyAs<InvalidModeStringException>(e, result)
	 || copyAs<ArgumentException>(e, result)
	 || copyAs<RuntimeException>(e, result)
	 || copyAs<TimeoutException>(e, result)
	 || copyAs<NonExistentUserException>(e, result)
	 || copyAs<NonExistentGroupException>(e, result)
	 || copyAs<SecurityException>(e, result)
	 || copyAs<SyntaxError>(e, result)
	 || copyAs<qel::thread_interrupted>(e, result))
	{
		return result;
	}
	return std::make_shared<qel::tracable_exception>(e);
}

void
rethrowException(const ExceptionPtr &e) {
	// `e` must not be null. Each test below either throws or falls through to the next.
	const qel::tracable_exception &ex = *e;
	throwIf<FileSystemException>(ex);
	throwIf<TimeRetrievalException>(ex);
	throwIf<SystemException>(ex);
	throwIf<FileNotFoundException>(ex);
	throwIf<EOFException>(ex);
	throwIf<IOException>(ex);
	throwIf<ConfigurationException>(ex);
	throwIf<SpawningKit::SpawnException>(ex);
	throwIf<RequestQueueFullException>(ex);
	throwIf<GetAbortedException>(ex);
	throwIf<InvalidModeStringException>(ex);
	throwIf<ArgumentException>(ex);
	throwIf<RuntimeException>(ex);
	throwIf<TimeoutException>(ex);
	throwIf<NonExistentUserException>(ex);
	throwIf<NonExistentGroupException>(ex);
	throwIf<SecurityException>(ex);
	throwIf<SyntaxError>(ex);
	// The thread library's errors are no tracable_exception; only an object
	// that is both can be stored, and it is thrown as the library's type.
	throwIf<boost::lock_error>(ex);
	throwIf<boost::thread_resource_error>(ex);
	throwIf<boost::unsupported_thread_option>(ex);
	throwIf<boost::invalid_thread_argument>(ex);
	throwIf<boost::thread_permission_error>(ex);
	throwIf<qel::thread_interrupted>(ex);
	// Base of the five boost types tested above; placed before them it would catch them all.
	throwIf<boost::thread_exception>(ex);
	throwIf<boost::condition_error>(ex);
	// Reached when no test matched; this last throw keeps the promise that the function does not
	// return.
	throw qel::tracable_exception(ex);
}

void
recreateString(cvn_pool_t *pool, StaticString &str) {
	// The new text lives only as long as `pool`; `str` no longer depends on the memory it pointed
	// to before.
	str = cvn_pstrdup(pool, str);
}

} // namespace ApplicationPool2
