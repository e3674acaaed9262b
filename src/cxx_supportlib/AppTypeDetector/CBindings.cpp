/*
 * Lets C code use the C++ detector through opaque handles, which are the C++ pointers under
 * another type. Results are built in memory that the caller supplies, while detectors live on the
 * heap. Both check functions go through one helper that turns exceptions into an error record, so
 * that none crosses into C.
 */
#include <AppTypeDetector/CBindings.h>

#include <new>

#include <AppTypeDetector/Detector.h>

using AppTypeDetector::Detector;

namespace {

typedef Detector::Result Result;

Detector *
fromHandle(CVN_AppTypeDetector *detector) {
	return reinterpret_cast<Detector *>(detector);
}

Result *
fromHandle(CVN_AppTypeDetectorResult *result) {
	return reinterpret_cast<Result *>(result);
}

const Result *
fromHandle(const CVN_AppTypeDetectorResult *result) {
	return reinterpret_cast<const Result *>(result);
}

// Runs one detection; any failure becomes the error record and a null
// result.
template<typename Detection>
void
detectInto(CVN_AppTypeDetectorResult *result, HC_Error *error, const Detection &detection) {
	// A result may be reused: the assignment replaces the old outcome, and on failure an empty one
	// is stored so that no earlier match remains.
	Result *target = fromHandle(result);
	try {
		*target = detection();
	} catch (const std::exception &e) {
		hc_error_set(e, error);
		*target = Result();
	}
}

} // anonymous namespace

extern "C" {

// C callers see an incomplete type and cannot use sizeof, so they ask here.
size_t
cvn_app_type_detector_result_get_object_size(void) {
	return sizeof(Result);
}

CVN_AppTypeDetectorResult *
cvn_app_type_detector_result_init(void *memory) {
	// Placement new constructs in the caller's memory and allocates no storage for the object
	// itself.
	return reinterpret_cast<CVN_AppTypeDetectorResult *>(new (memory) Result());
}

void
cvn_app_type_detector_result_deinit(CVN_AppTypeDetectorResult *result) {
	// Only the destructor runs, releasing what the command string holds; delete would wrongly free
	// the caller's memory.
	fromHandle(result)->~Result();
}

int
cvn_app_type_detector_result_is_null(const CVN_AppTypeDetectorResult *result) {
	return fromHandle(result)->isNull() ? 1 : 0;
}

const CVN_WrapperRegistryEntry *
cvn_app_type_detector_result_get_wrapper_registry_entry(const CVN_AppTypeDetectorResult *result) {
	return reinterpret_cast<const CVN_WrapperRegistryEntry *>(
		fromHandle(result)->wrapperRegistryEntry);
}

// Stores the pointer alone and leaves the start command as it is, so a caller that sets an entry
// must itself keep the two from being set together.
void
cvn_app_type_detector_result_set_wrapper_registry_entry(CVN_AppTypeDetectorResult *result,
	const CVN_WrapperRegistryEntry *entry)
{
	fromHandle(result)->wrapperRegistryEntry =
		reinterpret_cast<const WrapperRegistry::Entry *>(entry);
}

const char *
cvn_app_type_detector_result_get_app_start_command(const CVN_AppTypeDetectorResult *result,
	size_t *size)
{
	const std::string &command = fromHandle(result)->appStartCommand;
	if (size != nullptr) {
		*size = command.size();
	}
	return command.c_str();
}

// The registry is dereferenced at once, so it must not be null.
CVN_AppTypeDetector *
cvn_app_type_detector_new(const CVN_WrapperRegistry *registry, unsigned int throttle_rate) {
	try {
		Detector *detector = new Detector(
			*reinterpret_cast<const WrapperRegistry::Registry *>(registry),
			nullptr, nullptr, throttle_rate, nullptr);
		return reinterpret_cast<CVN_AppTypeDetector *>(detector);
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

void
cvn_app_type_detector_free(CVN_AppTypeDetector *detector) {
	delete fromHandle(detector);
}

void
cvn_app_type_detector_set_throttle_rate(CVN_AppTypeDetector *detector,
	unsigned int throttle_rate)
{
	fromHandle(detector)->setThrottleRate(throttle_rate);
}

void
cvn_app_type_detector_check_document_root(CVN_AppTypeDetector *detector,
	CVN_AppTypeDetectorResult *result, const char *document_root, unsigned int len,
	int resolve_first_symlink, HC_Error *error)
{
	// A view of the given bytes with an explicit length, so the caller's text needs no terminator.
	StaticString documentRoot(document_root, len);
	// Capturing by reference is fine because the detection runs before detectInto() returns.
	detectInto(result, error, [&]() {
		return fromHandle(detector)->checkDocumentRoot(documentRoot,
			resolve_first_symlink != 0, nullptr);
	});
}

void
cvn_app_type_detector_check_app_root(CVN_AppTypeDetector *detector,
	CVN_AppTypeDetectorResult *result, const char *app_root, unsigned int len,
	HC_Error *error)
{
	StaticString appRoot(app_root, len);
	detectInto(result, error, [&]() {
		return fromHandle(detector)->checkAppRoot(appRoot);
	});
}

} // extern "C"
