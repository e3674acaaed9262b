// HandshakePerform: reading response/properties.json, the sockets of a
// successful start, and the error of an invalid spawn result.
#include <Core/SpawningKit/Handshake/Perform.h>

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <json/json.h>

#include <Core/SpawningKit/Handshake/HandshakeTexts.h>
#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <FileTools/PathManip.h>
#include <IOTools/SocketNode.h>
#include <IOTools/Sockets.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/UserDatabase.h>

namespace SpawningKit {

// Works in four steps: a bounded read, parsing, validation of the whole document, then copying
// into session.result.sockets. Nothing is copied before the last check has passed, so a rejected
// file adds no socket to the result. Content errors found here leave as the exception thrown by
// throwSpawnExceptionBecauseOfResultValidationErrors().
void
HandshakePerform::loadResultPropertiesFromResponseDir(bool socketsRequired) {
	// Serves the error messages only; the read itself goes through responseDirFd.
	std::string path = session.responseDir + "/properties.json";
	// Stays empty on purpose: an empty internal list makes throwResultValidationError() treat the
	// errors as supplied by the application or its wrapper.
	std::vector<std::string> noErrors;

	// One byte more than allowed tells a full file from a too big one.
	std::string content = safeReadFile(session.responseDirFd, "properties.json",
		MAX_PROPERTIES_FILE_SIZE + 1).first;
	if (content.size() > MAX_PROPERTIES_FILE_SIZE) {
		throwSpawnExceptionBecauseOfResultValidationErrors(noErrors,
			std::vector<std::string>(1, "Error parsing " + path + ": file bigger than "
				+ toString(MAX_PROPERTIES_FILE_SIZE) + " bytes"));
	}

	// Comments in the file are accepted by the parser but not kept with the values.
	Json::CharReaderBuilder builder;
	builder["allowComments"] = true;
	builder["collectComments"] = false;
	// newCharReader() hands over ownership, and the exceptions thrown below leave this scope
	// early, so a smart pointer has to free the reader.
	std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
	Json::Value doc;
	std::string parseErrors;
	if (!reader->parse(content.data(), content.data() + content.size(), &doc, &parseErrors)) {
		throwSpawnExceptionBecauseOfResultValidationErrors(noErrors,
			std::vector<std::string>(1, "Error parsing " + path + ": " + parseErrors));
	}

	// Filled by the validation and indexed like the "sockets" array, so each checked node can be
	// joined with its entry in the copy loop.
	std::vector<FileDescriptor> socketNodes;
	std::vector<std::string> errors = validateResultProperties(doc, socketsRequired,
		socketNodes);
	if (!errors.empty()) {
		// The heading is added only once errors are known to exist; adding it earlier would make a
		// valid file look invalid. It becomes the first item of the list shown to the user.
		errors.insert(errors.begin(), "The following errors were detected in "
			+ path + ":");
		throwSpawnExceptionBecauseOfResultValidationErrors(noErrors, errors);
	}

	// Validation lets a missing or empty array through only when sockets are optional. The
	// isMember() test comes first because operator[] on this non-const document would insert a
	// null member.
	if (!socketsRequired && (!doc.isMember("sockets") || doc["sockets"].empty())) {
		return;
	}
	const Json::Value &sockets = doc["sockets"];
	// The conversions below rely on validateResultProperties(): required members exist, and each
	// member present has its expected type, so asInt() cannot meet a value outside the range of
	// int.
	for (Json::ArrayIndex i = 0; i < sockets.size(); i++) {
		const Json::Value &item = sockets[i];
		Result::Socket socket;
		socket.address = item["address"].asString();
		socket.protocol = item["protocol"].asString();
		// Optional members are copied only when present; otherwise the field keeps the value that
		// Result::Socket gave it.
		if (item.isMember("description")) {
			socket.description = item["description"].asString();
		}
		socket.concurrency = item["concurrency"].asInt();
		if (item.isMember("accept_http_requests")) {
			socket.acceptHttpRequests = item["accept_http_requests"].asBool();
		}
		// For a TCP address this is the empty descriptor that validateSocketAddress() returned.
		socket.node = socketNodes[i];
		session.result.sockets.push_back(socket);
	}
}

namespace {

	enum MemberType { STRING_MEMBER, INTEGER_MEMBER, BOOLEAN_MEMBER };

	// One row describes one member of a socket object. nonEmpty is looked at only after the type
	// check has passed, and is set here for string members only.
	struct SocketMemberRule {
		const char *name;
		MemberType type;
		bool required;
		bool nonEmpty;
	};

	// The order of the rows is the order in which the errors of one socket are listed. A new row
	// only adds a check; copying the member into the result is done separately in
	// loadResultPropertiesFromResponseDir().
	const SocketMemberRule SOCKET_MEMBER_RULES[] = {
		{ "address", STRING_MEMBER, true, true },
		{ "protocol", STRING_MEMBER, true, true },
		{ "description", STRING_MEMBER, false, true },
		{ "concurrency", INTEGER_MEMBER, true, false },
		{ "accept_http_requests", BOOLEAN_MEMBER, false, false }
	};

	// Exactly the type the reader gave: 1.0 is no integer, and an integer
	// must fit the result's field.
	bool hasType(const Json::Value &value, MemberType type) {
		switch (type) {
		case STRING_MEMBER:
			return value.type() == Json::stringValue;
		case INTEGER_MEMBER:
			// The second test is about range: 3000000000 is an integer to the reader but exceeds
			// 2147483647, so isInt() is false and the value is reported instead of making asInt()
			// throw later.
			return (value.type() == Json::intValue || value.type() == Json::uintValue)
				&& value.isInt();
		default:
			return value.type() == Json::booleanValue;
		}
	}

	// The words complete the phrase "must be" in the type error.
	const char *typeName(MemberType type) {
		switch (type) {
		case STRING_MEMBER:
			return "a string";
		case INTEGER_MEMBER:
			return "an integer";
		default:
			return "a boolean";
		}
	}

	// Names a member as it would be reached in the document: index 0 and "address" give
	// 'sockets[0].address', quotes included.
	std::string socketMember(unsigned int index, const char *member) {
		return "'sockets[" + toString(index) + "]." + member + "'";
	}

} // anonymous namespace

// Collects errors instead of throwing, so one attempt can report the faults of several sockets.
// Only a wrong outer structure returns early, as there are then no entries to look at. An empty
// return value means the document is valid, and only then may socketNodes be used.
std::vector<std::string>
HandshakePerform::validateResultProperties(const Json::Value &doc,
	bool socketsRequired, std::vector<FileDescriptor> &socketNodes) const
{
	std::vector<std::string> errors;
	if (!doc.isObject()) {
		errors.push_back("The properties file must be a JSON object");
		return errors;
	}
	if (!doc.isMember("sockets")) {
		if (socketsRequired) {
			errors.push_back("'sockets' must be specified");
		}
		return errors;
	}

	const Json::Value &sockets = doc["sockets"];
	if (!sockets.isArray()) {
		errors.push_back("'sockets' must be an array");
		return errors;
	}
	// An empty array that is allowed falls through: the loop runs zero times and no error is
	// returned.
	if (sockets.empty() && socketsRequired) {
		errors.push_back("'sockets' must be non-empty");
		return errors;
	}

	// Sized before the loop so that entry i always has slot i, even when an earlier entry is
	// skipped or has a TCP address.
	socketNodes.resize(sockets.size());
	for (Json::ArrayIndex i = 0; i < sockets.size(); i++) {
		const Json::Value &item = sockets[i];
		if (!item.isObject()) {
			errors.push_back("'sockets[" + toString(i) + "]' must be an object");
			continue;
		}
		// The branches exclude each other, so a member yields at most one error from this table:
		// missing, wrong type, or empty. The order also ensures that asString() is called only on
		// a value of the right type.
		for (const SocketMemberRule &rule: SOCKET_MEMBER_RULES) {
			if (!item.isMember(rule.name)) {
				if (rule.required) {
					errors.push_back(socketMember(i, rule.name) + " must be specified");
				}
			} else if (!hasType(item[rule.name], rule.type)) {
				errors.push_back(socketMember(i, rule.name) + " must be "
					+ typeName(rule.type));
			} else if (rule.nonEmpty && item[rule.name].asString().empty()) {
				errors.push_back(socketMember(i, rule.name) + " must be non-empty");
			}
		}
		// A missing, mistyped or empty address was already reported by the rules above. As item is
		// const, a missing member reads as null here, fails the type test and gets no second
		// error.
		const Json::Value &address = item["address"];
		if (address.type() == Json::stringValue && !address.asString().empty()) {
			socketNodes[i] = validateSocketAddress(i, address.asString(), errors);
		}
	}
	return errors;
}

// Only addresses the pool can connect to pass: a Unix socket path that fits
// the socket address, or a TCP host and port as the address parser reads
// them. A Unix socket that passes comes with its node's descriptor.
FileDescriptor
HandshakePerform::validateSocketAddress(unsigned int index, const std::string &address,
	std::vector<std::string> &errors) const
{
	switch (getSocketAddressType(address)) {
	case UnixSocketAddress:
		return validateUnixSocketPath(index, parseUnixSocketAddress(address), errors);
	case TcpSocketAddress:
		// The parsed host and port are dropped; what counts is whether the parser throws. The
		// exception is turned into an ordinary error so that the remaining sockets are still
		// checked.
		try {
			std::string host;
			unsigned short port;
			parseTcpSocketAddress(address, host, port);
		} catch (const ArgumentException &) {
			errors.push_back(socketMember(index, "address") + " when referring to a TCP"
				" socket, must be a host followed by a colon and a port from 1 to 65535"
				" (given address: " + address + ")");
		}
		break;
	default:
		errors.push_back(socketMember(index, "address") + " must be a Unix domain"
			" socket address (unix:/path) or a TCP socket address (tcp://host:port)"
			" (given address: " + address + ")");
		break;
	}
	// A valid TCP address ends here too, so an empty descriptor does not mean failure; only a new
	// entry in errors does.
	return FileDescriptor();
}

// The process runs as the application's user, who may add entries to
// apps.s and replace its own: the socket is checked on its node, opened
// without following a link, and the pool connects to that node only.
FileDescriptor
HandshakePerform::validateUnixSocketPath(unsigned int index, const std::string &path,
	std::vector<std::string> &errors) const
{
	std::string member = socketMember(index, "address");
	const std::string &instanceDir = session.context->instanceDir;

	// The checks on the text of the path come first, and each returns at once, so a path refused
	// by them is never opened.
	if (path.empty() || path[0] != '/') {
		errors.push_back(member + " when referring to a Unix domain socket, must be an"
			" absolute path (given path: " + path + ")");
		return FileDescriptor();
	}
	if (path.size() > MAX_UNIX_SOCKET_PATH_SIZE) {
		errors.push_back(member + " when referring to a Unix domain socket, must be a"
			" path of at most " + toString(MAX_UNIX_SOCKET_PATH_SIZE)
			+ " bytes (given path: " + path + ")");
		return FileDescriptor();
	}
	// The directory must equal apps.s, not merely begin with it: with instance directory /run/x, a
	// socket /run/x/apps.s/a may pass, while /run/x/other/a is refused. Without an instance
	// directory this check is skipped.
	if (!instanceDir.empty() && extractDirNameStatic(path) != instanceDir + "/apps.s") {
		errors.push_back(member + ", when referring to a Unix domain socket, must be an"
			" absolute path to a file in '" + instanceDir + "/apps.s' (given path: "
			+ path + ")");
		return FileDescriptor();
	}

	struct stat buf;
	// The checks below read the status in buf and do not look up the path again, so a later
	// replacement of the entry cannot change what they judge.
	FileDescriptor node = openSocketNode(path, buf);
	if (node == -1) {
		// Saved before any message is built, since string work may change errno.
		int e = errno;
		// A missing file counts as a mistake in the response and joins the error list. Other
		// failures say nothing about the response, so they throw directly and end the validation.
		if (e == ENOENT) {
			errors.push_back(member + " refers to a non-existant Unix domain socket"
				" file (given path: " + path + ")");
			return FileDescriptor();
		}
		throw FileSystemException("Cannot stat " + path, e, path);
	}
	// Tested before the socket type only to give a more precise message; a link would fail
	// S_ISSOCK() as well.
	if (S_ISLNK(buf.st_mode)) {
		errors.push_back(member + ", when referring to a Unix domain socket, must be a"
			" Unix domain socket file, not a symbolic link (given path: " + path + ")");
		return FileDescriptor();
	}
	if (!S_ISSOCK(buf.st_mode)) {
		errors.push_back(member + ", when referring to a Unix domain socket, must be a"
			" Unix domain socket file (given path: " + path + ")");
		return FileDescriptor();
	}
	// Needs session.uid to be resolved already; while it still holds its initial -1, no ordinary
	// owner would match.
	if (buf.st_uid != session.uid) {
		errors.push_back(member + ", when referring to a Unix domain socket file, must"
			" be owned by user " + lookupSystemUsernameByUid(session.uid)
			+ " (actual owner: " + lookupSystemUsernameByUid(buf.st_uid) + ")");
		return FileDescriptor();
	}
	return node;
}

// False while the result holds no sockets, so the answer is meaningful only after the properties
// were loaded. The comparison is exact and case-sensitive.
bool
HandshakePerform::resultHasSocketWithPreloaderProtocol() const {
	for (const Result::Socket &socket: session.result.sockets) {
		if (socket.protocol == "preloader") {
			return true;
		}
	}
	return false;
}

// Likewise depends on loaded sockets; one that accepts requests is enough.
bool
HandshakePerform::resultHasSocketThatAcceptsHttpRequests() const {
	for (const Result::Socket &socket: session.result.sockets) {
		if (socket.acceptHttpRequests) {
			return true;
		}
	}
	return false;
}

// Both overloads forward to one template, so errors given as static strings and as built strings
// produce the same exception. Neither returns.
void
HandshakePerform::throwSpawnExceptionBecauseOfResultValidationErrors(
	const std::vector<StaticString> &internalFieldErrors,
	const std::vector<StaticString> &appSuppliedFieldErrors)
{
	throwResultValidationError(internalFieldErrors, appSuppliedFieldErrors);
}

void
HandshakePerform::throwSpawnExceptionBecauseOfResultValidationErrors(
	const std::vector<std::string> &internalFieldErrors,
	const std::vector<std::string> &appSuppliedFieldErrors)
{
	throwResultValidationError(internalFieldErrors, appSuppliedFieldErrors);
}

// The texts ending in PROBLEM leave their list open; throwResultValidationError() appends the
// items and the closing tag. The summaries are plain text and end with a colon, as the errors
// follow directly.
static const char INVALID_RESULT_INTERNAL_SUMMARY[] =
	"Error spawning the web application: a bug in Corvane caused the spawn result"
	" to be invalid: ";
static const char INVALID_RESULT_INTERNAL_PROBLEM[] =
	"<p>The Halvern Corvane(R) application server tried to start the web"
	" application, but encountered a bug in Corvane itself. The errors are as"
	" follows:</p><ul>";
static const char INVALID_RESULT_APP_SUMMARY[] =
	"Error spawning the web application: the application's spawn response is"
	" invalid: ";
static const char INVALID_RESULT_APP_PROBLEM[] =
	"<p>The Halvern Corvane(R) application server tried to start the web"
	" application, but encountered a bug in the application. Corvane expected the"
	" application to communicate back various information about its startup"
	" procedure, but the application did not communicate back that correctly. The"
	" errors are as follows:</p><ul>";
static const char INVALID_RESULT_FOREIGN_SUMMARY[] =
	"Error spawning the web application: a bug in a third-party application wrapper"
	" caused the spawn result to be invalid: ";
static const char INVALID_RESULT_FOREIGN_PROBLEM[] =
	"<p>The Halvern Corvane(R) application server tried to start the web application"
	" through a helper tool called the \"wrapper\". This helper tool is not part of"
	" Corvane. Corvane expected the helper tool to communicate back various"
	" information about the application's startup procedure, but the tool did not"
	" communicate back correctly. The errors are as follows:</p><ul>";
static const char INVALID_RESULT_INTERNAL_WRAPPER_SUMMARY[] =
	"Error spawning the web application: a bug in a Corvane-internal application"
	" wrapper caused the spawn result to be invalid: ";
static const char INVALID_RESULT_INTERNAL_WRAPPER_PROBLEM[] =
	"<p>The Halvern Corvane(R) application server tried to start the web application"
	" through a Corvane-internal helper tool (called the \"wrapper\"), but Corvane"
	" encountered a bug in this helper tool. Corvane expected the helper tool to"
	" communicate back various information about the application's startup"
	" procedure, but the tool did not communicate back correctly. The errors are as"
	" follows:</p><ul>";

// Internal errors take precedence: when both lists have entries, the application's are left out of
// the exception. At least one list should have entries, otherwise the message ends without a
// reason.
template<typename StringType>
void
HandshakePerform::throwResultValidationError(
	const std::vector<StringType> &internalFieldErrors,
	const std::vector<StringType> &appSuppliedFieldErrors)
{
	// The pause gives late output time to arrive. The journey is then read from disk before a step
	// is marked below, so that the exception carries the progress that the process recorded.
	sleepShortlyToCaptureMoreStdoutStderr();
	loadJourneyStateFromResponseDir();

	const std::vector<StringType> *errors;
	JourneyStep step;
	const char *summary, *problem;
	std::string solution;
	HandshakeWording wording = handshakeWordingFor(*config);

	if (!internalFieldErrors.empty()) {
		errors = &internalFieldErrors;
		step = SPAWNING_KIT_HANDSHAKE_PERFORM;
		summary = INVALID_RESULT_INTERNAL_SUMMARY;
		problem = INVALID_RESULT_INTERNAL_PROBLEM;
		solution = internalBugSolution();
	} else {
		errors = &appSuppliedFieldErrors;
		// The blame follows the configuration: the application itself, a third-party wrapper, or a
		// wrapper of Corvane. An application started directly but not generic gets the internal
		// bug solution.
		if (wording == APP_WORDING) {
			step = SUBPROCESS_APP_LOAD_OR_EXEC;
			summary = INVALID_RESULT_APP_SUMMARY;
			problem = INVALID_RESULT_APP_PROBLEM;
			solution = config->genericApp
				? handshakeSolutionFor(APP_WORDING, *config, false)
				: internalBugSolution();
		} else {
			step = wrapperFailureStep(session.journey.getType());
			bool foreign = wording == FOREIGN_WRAPPER_WORDING;
			summary = foreign ? INVALID_RESULT_FOREIGN_SUMMARY
				: INVALID_RESULT_INTERNAL_WRAPPER_SUMMARY;
			problem = foreign ? INVALID_RESULT_FOREIGN_PROBLEM
				: INVALID_RESULT_INTERNAL_WRAPPER_PROBLEM;
			solution = handshakeSolutionFor(wording, *config, false);
		}
	}

	// Must precede the construction of the exception, which is given the journey.
	session.journey.setStepErrored(step, true);
	SpawnException e(INTERNAL_ERROR, session.journey, config);
	fillDiagnostics(e);
	e.setAdvancedProblemDetails(toString(*errors));
	e.setSummary(summary + toString(*errors));

	std::string problemHtml = problem;
	// Error texts can quote paths chosen by the application, so each is escaped before it enters
	// the HTML. The summary and the advanced details above take the text unescaped.
	for (const StringType &error: *errors) {
		problemHtml.append("<li>" + escapeHTML(error) + "</li>");
	}
	problemHtml.append("</ul>");
	e.setProblemDescriptionHTML(problemHtml);
	e.setSolutionDescriptionHTML(solution);
	e.finalize();
	throw e;
}

} // namespace SpawningKit
