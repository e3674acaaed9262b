/*
 * Escapes text for XML and shell, parses symbolic file modes, answers small questions about the
 * system and runs functions with exception logging. The escapers go through the input byte by
 * byte, and each relies on its own list of characters that may stay as they are. Mode parsing has
 * two stages: parseModeString() splits the text and checks the outline of each clause, and only
 * then does parseModeClause() read the bits by index. The functions keep no state between calls.
 */
#include <Utils.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <qel/interruption.h>
#include <StrIntTools/StrIntUtils.h>

#ifndef CORVANE_DEFAULT_TMP_DIR
	// Where temporary files go when $TMPDIR does not say; a build may
	// define another.
	#define CORVANE_DEFAULT_TMP_DIR "/tmp"
#endif

namespace {

const char HOST_NAME_ERROR_MESSAGE[] = "Unable to query the system's host name";

// The range from 'A' to 'z' also takes in the six characters between the two alphabets, none of
// which is markup in XML. The characters that are, such as <, >, & and both quotes, lie outside
// the list and get encoded, as do bytes above 0x7F.
bool
keptByXmlEscape(char c) {
	return (c >= 'A' && c <= 'z')
		|| (c >= '0' && c <= '9')
		|| c == '/' || c == ' ' || c == '_' || c == '.'
		|| c == ':' || c == '+' || c == '-';
}

// Whatever is missing here gets a backslash, which costs one byte and changes nothing for the
// shell. A character that the shell treats specially must therefore never be added.
bool
keptByShellEscape(char c) {
	return (c >= 'a' && c <= 'z')
		|| (c >= 'A' && c <= 'Z')
		|| (c >= '0' && c <= '9')
		|| c == '_' || c == '-' || c == '.' || c == ','
		|| c == ':' || c == '/' || c == '@';
}

std::string
quoted(char c) {
	return std::string("'") + c + "'";
}

void
throwInvalidClause(const StaticString &clause) {
	throw InvalidModeStringException("Invalid mode clause specification '"
		+ clause + "'");
}

void
throwInvalidPermission(char permission, const StaticString &clause) {
	throw InvalidModeStringException("Invalid permission " + quoted(permission)
		+ " in mode clause specification '" + clause + "'");
}

// The bits of one well-formed clause.
mode_t
parseModeClause(const StaticString &clause) {
	mode_t result = 0;
	if (clause[0] == '+') {
		// A repeated "t" is harmless: "+tt" gives the same bit as "+t".
		for (std::size_t i = 1; i < clause.size(); i++) {
			if (clause[i] != 't') {
				throwInvalidPermission(clause[i], clause);
			}
			result |= S_ISVTX;
		}
		return result;
	}

	// The switch picks the owner's four bits so that the loop below need not know the owner. A
	// setId of 0 means that the owner has no such bit, which is how "o=s" comes to be refused.
	mode_t read, write, execute, setId;
	switch (clause[0]) {
	case 'u':
		read = S_IRUSR; write = S_IWUSR; execute = S_IXUSR; setId = S_ISUID;
		break;
	case 'g':
		read = S_IRGRP; write = S_IWGRP; execute = S_IXGRP; setId = S_ISGID;
		break;
	case 'o':
		read = S_IROTH; write = S_IWOTH; execute = S_IXOTH; setId = 0;
		break;
	default:
		throw InvalidModeStringException("Invalid owner " + quoted(clause[0])
			+ " in mode clause specification '" + clause + "'");
	}

	// Starts at 2 because the caller has already found '=' at index 1. For "u=rw" the loop joins
	// 0400 and 0200 into 0600; for "u=" it does not run and the result is 0.
	for (std::size_t i = 2; i < clause.size(); i++) {
		switch (clause[i]) {
		case 'r':
			result |= read;
			break;
		case 'w':
			result |= write;
			break;
		case 'x':
			result |= execute;
			break;
		case 's':
			if (setId == 0) {
				throwInvalidPermission(clause[i], clause);
			}
			result |= setId;
			break;
		default:
			throwInvalidPermission(clause[i], clause);
		}
	}
	return result;
}

} // anonymous namespace

std::string
escapeForXml(const StaticString &input) {
	std::string result;
	result.reserve(input.size());
	for (std::size_t i = 0; i < input.size(); i++) {
		char c = input[i];
		if (keptByXmlEscape(c)) {
			result.push_back(c);
		} else {
			result.append("&#");
			// The step through unsigned char matters where char is signed: byte 0xE9 must become
			// "&#233;" and not a huge number made from -23.
			result.append(toString(static_cast<unsigned int>(static_cast<unsigned char>(c))));
			result.append(";");
		}
	}
	return result;
}

std::string
escapeShell(const StaticString &input) {
	// Without the quotes an empty argument would vanish from the command line and shift the ones
	// after it.
	if (input.empty()) {
		return "''";
	}
	std::string result;
	result.reserve(input.size() * 3 / 2);
	for (std::size_t i = 0; i < input.size(); i++) {
		char c = input[i];
		if (c == '\n') {
			// A backslash before a line feed would be a line continuation.
			result.append("'\n'");
		} else if (keptByShellEscape(c)) {
			result.push_back(c);
		} else {
			result.push_back('\\');
			result.push_back(c);
		}
	}
	return result;
}

mode_t
parseModeString(const StaticString &mode) {
	std::vector<StaticString> clauses;
	split(mode, ',', clauses);
	mode_t result = 0;
	for (const StaticString &clause : clauses) {
		// Tolerates stray commas, so "u=r," equals "u=r" and an empty string gives 0.
		if (clause.empty()) {
			continue;
		}
		// The size test comes first because the index reads here and in parseModeClause() depend
		// on it. It also refuses a lone "+".
		if (clause.size() < 2 || (clause[0] != '+' && clause[1] != '=')) {
			throwInvalidClause(clause);
		}
		// Clauses for the same owner accumulate: "u=r,u=w" gives 0600, whereas in chmod the second
		// "=" would replace the first.
		result |= parseModeClause(clause);
	}
	return result;
}

const char *
getSystemTempDir() {
	const char *dir = std::getenv("TMPDIR");
	if (dir == nullptr || *dir == '\0') {
		return CORVANE_DEFAULT_TMP_DIR;
	}
	return dir;
}

std::string
getHostName() {
	char buf[256];
	if (gethostname(buf, sizeof(buf)) != 0) {
		// Saved at once, since building the exception may change errno.
		int e = errno;
		throw SystemException(HOST_NAME_ERROR_MESSAGE, e);
	}
	// POSIX leaves open whether a name that was cut to fit is terminated, so the last byte is set
	// here.
	buf[sizeof(buf) - 1] = '\0';
	return buf;
}

std::string
getSignalName(int signo) {
	switch (signo) {
	case SIGHUP: return "SIGHUP";
	case SIGINT: return "SIGINT";
	case SIGQUIT: return "SIGQUIT";
	case SIGILL: return "SIGILL";
	case SIGTRAP: return "SIGTRAP";
	case SIGABRT: return "SIGABRT";
	case SIGBUS: return "SIGBUS";
	case SIGFPE: return "SIGFPE";
	case SIGKILL: return "SIGKILL";
	case SIGUSR1: return "SIGUSR1";
	case SIGSEGV: return "SIGSEGV";
	case SIGUSR2: return "SIGUSR2";
	case SIGPIPE: return "SIGPIPE";
	case SIGALRM: return "SIGALRM";
	case SIGTERM: return "SIGTERM";
	default: return toString(signo);
	}
}

void
runAndPrintExceptions(const boost::function<void ()> &func, bool toAbort) {
	try {
		func();
	} catch (const qel::thread_interrupted &) {
		// Stopping a thread is not a failure to report.
		throw;
	} catch (const qel::tracable_exception &e) {
		P_ERROR("Exception: " << e.what() << "\n" << e.backtrace());
		// The log entry is written before the abort. With toAbort false the exception ends here,
		// and the caller gets no sign that func failed.
		if (toAbort) {
			abort();
		}
	}
}

void
breakpoint() {
	// Intentionally empty.
}
