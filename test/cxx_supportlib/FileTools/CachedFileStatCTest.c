/* The C interface of the stat cache, used from C as the web-server module
 * does. Returns 0 on success, or the number of the failed check. */
#include <errno.h>
#include <stddef.h>

#include <FileTools/CachedFileStat.h>

int
runCachedFileStatCTest(const char *existingFile, const char *missingFile) {
	struct stat buf;
	void *cstat;

	hc_cached_file_stat_free(NULL);

	cstat = hc_cached_file_stat_new(10);
	if (cstat == NULL) {
		return 1;
	}
	if (hc_cached_file_stat_perform(cstat, existingFile, &buf, 0) != 0) {
		return 2;
	}
	if (buf.st_size != 3) {
		return 3;
	}
	errno = 0;
	if (hc_cached_file_stat_perform(cstat, missingFile, &buf, 0) != -1 || errno != ENOENT) {
		return 4;
	}
	hc_cached_file_stat_free(cstat);
	return 0;
}
