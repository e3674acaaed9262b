// Redirects descriptor 2 into a temporary file for the lifetime of the
// object, so that tests can see what reached standard error.
#ifndef _CORVANE_TEST_STDERR_CAPTURE_H_
#define _CORVANE_TEST_STDERR_CAPTURE_H_

#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <TestSupport.h>

class StderrCapture {
private:
	TestSupport::TempDir dir;
	int savedStderr;

public:
	StderrCapture() {
		int fd = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
		savedStderr = dup(STDERR_FILENO);
		dup2(fd, STDERR_FILENO);
		close(fd);
	}

	~StderrCapture() {
		dup2(savedStderr, STDERR_FILENO);
		close(savedStderr);
	}

	std::string read() const {
		return TestSupport::readFile(dir.file("stderr"));
	}
};

#endif
