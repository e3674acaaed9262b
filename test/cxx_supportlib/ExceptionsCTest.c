/* Uses the error record the way the web-server module's C code does. */
#include <string.h>
#include <Exceptions.h>

int
c_hc_error_is_empty(void) {
	HC_Error error;
	hc_error_init(&error);
	return error.message == NULL && error.errnoCode == -1 && error.messageIsStatic == 0;
}

/* Returns 1 when destroying the record filled by C++ code left it as the
 * C side expects: a freed (null) message and the errno kept. */
int
c_hc_error_destroy_frees(HC_Error *error, int expectedErrno) {
	hc_error_destroy(error);
	return error->message == NULL && error->errnoCode == expectedErrno
		&& error->messageIsStatic == 0;
}

int
c_hc_error_destroy_keeps_static(void) {
	static const char text[] = "static text";
	HC_Error error;
	hc_error_init(&error);
	error.message = text;
	error.messageIsStatic = 1;
	hc_error_destroy(&error);
	return error.message == text && error.messageIsStatic == 1;
}

int
c_hc_error_message_equals(const HC_Error *error, const char *text) {
	return error->message != NULL && strcmp(error->message, text) == 0;
}
