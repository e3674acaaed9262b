/*
 * A stand-in for CloudLinux's liblve.so.0, for tests only: it is never
 * installed nor put on a default search path; tests load it into a child
 * process through that child's LD_LIBRARY_PATH.
 *
 * It controls no resources and changes no mounts, root directory or
 * credentials. It only answers as the environment tells it and logs every
 * call to the file named by CVN_LVE_STUB_LOG, one line per call:
 *   init_lve | destroy_lve | lve_enter_flags uid=<u> flags=<f> |
 *   lve_exit cookie=<c> | jail uid=<u> name=<name>
 *
 * CVN_LVE_STUB_FAIL, a comma-separated list, selects failures:
 *   init   init_lve answers NULL with errno ENOSYS
 *   enter  lve_enter_flags answers 7
 *   exit   lve_exit answers 9
 *   jail   jail answers -1 with "stub jail refused for <name>"
 * CVN_LVE_STUB_JAIL_DELAY_MS makes jail wait that long (after logging).
 *
 * Built without lve_exit when STUB_WITHOUT_LVE_EXIT is defined.
 */
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

struct liblve {
	void (*release)(void *);
	uint32_t magic;
};

static void
stub_log(const char *line) {
	const char *path = getenv("CVN_LVE_STUB_LOG");
	if (path == NULL || *path == '\0') {
		return;
	}
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd == -1) {
		return;
	}
	size_t len = strlen(line);
	ssize_t ignored = write(fd, line, len);
	(void) ignored;
	ignored = write(fd, "\n", 1);
	close(fd);
}

static int
should_fail(const char *what) {
	const char *list = getenv("CVN_LVE_STUB_FAIL");
	size_t len = strlen(what);
	while (list != NULL && *list != '\0') {
		const char *end = strchr(list, ',');
		size_t partLen = end ? (size_t) (end - list) : strlen(list);
		if (partLen == len && strncmp(list, what, len) == 0) {
			return 1;
		}
		list = end ? end + 1 : NULL;
	}
	return 0;
}

struct liblve *
init_lve(void *(*alloc)(size_t), void (*release)(void *)) {
	stub_log("init_lve");
	if (should_fail("init")) {
		errno = ENOSYS;
		return NULL;
	}
	struct liblve *lve = alloc(sizeof(struct liblve));
	lve->release = release;
	lve->magic = 0x1e5e;
	return lve;
}

int
destroy_lve(struct liblve *lve) {
	stub_log("destroy_lve");
	if (lve != NULL) {
		lve->release(lve);
	}
	return 0;
}

int
lve_enter_flags(struct liblve *lve, uint32_t lveId, uint32_t *cookie, int flags) {
	char line[128];
	snprintf(line, sizeof(line), "lve_enter_flags uid=%u flags=%d", lveId, flags);
	stub_log(line);
	if (lve == NULL || lve->magic != 0x1e5e) {
		return 22;
	}
	if (should_fail("enter")) {
		return 7;
	}
	*cookie = lveId + 1000;
	return 0;
}

#ifndef STUB_WITHOUT_LVE_EXIT
int
lve_exit(struct liblve *lve, uint32_t *cookie) {
	char line[128];
	snprintf(line, sizeof(line), "lve_exit cookie=%u", *cookie);
	stub_log(line);
	if (lve == NULL || lve->magic != 0x1e5e) {
		return 22;
	}
	return should_fail("exit") ? 9 : 0;
}
#endif

int
jail(const struct passwd *pw, char *error) {
	char line[512];
	snprintf(line, sizeof(line), "jail uid=%u name=%s", (unsigned) pw->pw_uid, pw->pw_name);
	stub_log(line);
	const char *delay = getenv("CVN_LVE_STUB_JAIL_DELAY_MS");
	if (delay != NULL && *delay != '\0') {
		long ms = atol(delay);
		struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
		nanosleep(&ts, NULL);
	}
	if (should_fail("jail")) {
		snprintf(error, 8192, "stub jail refused for %s", pw->pw_name);
		return -1;
	}
	return 0;
}
