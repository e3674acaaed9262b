// response/properties.json: its size limit, every validation message, the
// usable-address rules, and the four cases of the invalid-result error.
#include "HandshakeFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/SocketNode.h>
#include <IOTools/Sockets.h>
#include <StrIntTools/StrIntUtils.h>

using namespace std;
using namespace SpawningKit;
using namespace HandshakeTest;

namespace {

// Summary prefix of the generic-application case in TheFourCasesOfAnInvalidResult. load() expects
// it in front of every error list, so the config in force during a load() must select that case.
const char APP_SUMMARY[] = "Error spawning the web application: the application's spawn"
	" response is invalid: ";

// A test calls start() to get a prepared session, puts a document in its response directory with
// writeProperties(), and has load() validate it. What passes ends up in session->result, which
// outlives a single load(): several tests load twice on one session and count on what the first
// load left behind.
class ResultPropertiesTest: public HandshakeFixture {
protected:
	unique_ptr<HandshakeSession> session;
	unique_ptr<HandshakePerform> perform;
	// Null unless a test calls useInstanceDir(). It has to outlive every load, because
	// context->instanceDir holds its path.
	unique_ptr<TestSupport::TempDir> instance;

	// Brings the journey to the point where preparation is done and the handshake is in progress,
	// which is where the validation errors are raised. The number 12345 is no real child; it only
	// comes back through getSubprocessPid(). perform is built on *session, so whoever calls
	// start() a second time must reset perform first and the session after it.
	void start(JourneyType type = SPAWN_DIRECTLY) {
		session = newSession(type);
		prepare(*session);
		session->journey.setStepPerformed(SPAWNING_KIT_PREPARATION);
		session->journey.setStepInProgress(SPAWNING_KIT_HANDSHAKE_PERFORM);
		perform.reset(new HandshakePerform(*session, 12345));
	}

	// Makes a temporary instance directory with an apps.s inside and points the context at it. The
	// tests call it before start(). If mkdir fails, the assertion ends only this helper, and
	// context->instanceDir keeps its former value.
	void useInstanceDir() {
		instance.reset(new TestSupport::TempDir());
		ASSERT_EQ(0, mkdir(instance->file("apps.s").c_str(), 0755));
		context->instanceDir = instance->path();
	}

	void TearDown() override {
		// perform goes before the session it was built on, and the base fixture is torn down last,
		// when the objects of this class are gone.
		perform.reset();
		session.reset();
		instance.reset();
		listeners.clear();
		HandshakeFixture::TearDown();
	}

	// A listening Unix socket at `path`, open for the test's length.
	vector<FileDescriptor> listeners;
	// The vector owns the listening descriptor. The order of calls matters to
	// AUnixAddressMustBeTheSocketNodeItself, which closes the most recent listener with
	// pop_back().
	void listenAt(const string &path) {
		listeners.push_back(FileDescriptor(createUnixServer(path, 0, true,
			__FILE__, __LINE__), NULL, 0));
	}

	// Needs a started session, since the response directory belongs to it.
	string propertiesPath() const {
		return session->responseDir + "/properties.json";
	}

	void writeProperties(const string &content) {
		TestSupport::writeFile(propertiesPath(), content);
	}

	// The application-supplied messages of the thrown validation error;
	// empty when the file passed.
	vector<string> load(bool socketsRequired, SpawnException *caught = nullptr) {
		try {
			perform->loadResultPropertiesFromResponseDir(socketsRequired);
		} catch (const SpawnException &e) {
			if (caught != nullptr) {
				*caught = e;
			}
			// The details hold the whole list as one formatted string, such as ['first',
			// 'second'], and the summary must be the prefix followed by that same text.
			string list = e.getAdvancedProblemDetails();
			EXPECT_EQ(APP_SUMMARY + list, e.getSummary());
			// The result has one element however many messages were reported. Callers therefore
			// compare it with a vector of one string, made by detected() or toString().
			return vector<string>(1, list);
		}
		return vector<string>();
	}

	// Builds the text expected for validation errors: the heading with the file's path becomes the
	// first list item, the messages follow in order, and toString() joins them. One message thus
	// gives a list of two items. Size and parse errors come without this heading, so their tests
	// do not use detected().
	string detected(const vector<string> &messages) const {
		vector<string> all = messages;
		all.insert(all.begin(), "The following errors were detected in " + propertiesPath() + ":");
		return toString(all);
	}
};

// An entry that passes every check. Its TCP address needs no socket file on disk, so it can be
// used with or without an instance directory.
const char VALID_SOCKET[] = "{\"address\": \"tcp://127.0.0.1:3000\", \"protocol\": \"http\","
	" \"concurrency\": 1, \"accept_http_requests\": true}";

TEST_F(ResultPropertiesTest, SizeLimit) {
	start();
	string doc = string("{\"sockets\": [") + VALID_SOCKET + "]}";
	// Spaces after the closing brace are legal JSON, so the padding changes only the size. The
	// file is exactly 32768 bytes here, the largest that is accepted.
	writeProperties(doc + string(32768 - doc.size(), ' '));
	EXPECT_EQ(vector<string>(), load(true));
	ASSERT_EQ(1u, session->result.sockets.size());

	// One byte more is refused, although the JSON in it is the same valid document.
	writeProperties(doc + string(32769 - doc.size(), ' '));
	vector<string> expected = { "Error parsing " + propertiesPath()
		+ ": file bigger than 32768 bytes" };
	EXPECT_EQ(vector<string>(1, toString(expected)), load(true));
	// The one socket is still that of the first load: a refused file neither clears nor extends
	// the result.
	EXPECT_EQ(1u, session->result.sockets.size());
}

TEST_F(ResultPropertiesTest, NotJson) {
	start();
	// The array and the object are left open, so the parser fails before any field is validated.
	writeProperties("{\"sockets\": [");
	vector<string> result = load(true);
	ASSERT_EQ(1u, result.size());
	// Only the start is compared, because the rest of the message is the parser's own wording.
	EXPECT_TRUE(startsWith(result[0], "['Error parsing " + propertiesPath() + ": ")) << result[0];
}

// Some rows sit right at a limit. The path of a slash and 107 letters has 108 bytes, one above the
// maximum. 4294967296 is 2 to the power of 32, an integer in JSON but too large for an int. 1.0 is
// refused as an integer because of how it is written, while -1 is accepted.
TEST_F(ResultPropertiesTest, ValidationMessages) {
	struct Case {
		const char *name;
		string doc;
		// Passed to load() as socketsRequired. It decides whether an absent or empty 'sockets' is
		// an error; a value of the wrong type is tested with it set.
		bool required;
		// In the order in which they must be reported, without the heading that detected() adds.
		// An empty list means that the document must pass.
		vector<string> messages;
	} cases[] = {
		{ "no sockets, required", "{}", true, { "'sockets' must be specified" } },
		{ "no sockets, optional", "{}", false, { } },
		{ "comments are fine", "/* hi */ {\"sockets\": [] // none\n}", false, { } },
		{ "not an array", "{\"sockets\": {}}", true, { "'sockets' must be an array" } },
		{ "empty, required", "{\"sockets\": []}", true, { "'sockets' must be non-empty" } },
		{ "empty, optional", "{\"sockets\": []}", false, { } },
		{ "element not an object", "{\"sockets\": [3]}", true, { "'sockets[0]' must be an object" } },
		{ "required members missing", "{\"sockets\": [{}]}", true, {
			"'sockets[0].address' must be specified", "'sockets[0].protocol' must be specified",
			"'sockets[0].concurrency' must be specified" } },
		{ "wrong types", "{\"sockets\": [{\"address\": 1, \"protocol\": true,"
			" \"description\": 2, \"concurrency\": 1.0, \"accept_http_requests\": \"yes\"}]}", true, {
			"'sockets[0].address' must be a string", "'sockets[0].protocol' must be a string",
			"'sockets[0].description' must be a string", "'sockets[0].concurrency' must be an integer",
			"'sockets[0].accept_http_requests' must be a boolean" } },
		{ "empty strings", "{\"sockets\": [{\"address\": \"\", \"protocol\": \"\","
			" \"description\": \"\", \"concurrency\": 1}]}", true, {
			"'sockets[0].address' must be non-empty", "'sockets[0].protocol' must be non-empty",
			"'sockets[0].description' must be non-empty" } },
		{ "concurrency beyond an int", "{\"sockets\": [{\"address\": \"tcp://127.0.0.1:1\","
			" \"protocol\": \"http\", \"concurrency\": 4294967296}]}", true, {
			"'sockets[0].concurrency' must be an integer" } },
		{ "negative concurrency stays", "{\"sockets\": [{\"address\": \"tcp://127.0.0.1:1\","
			" \"protocol\": \"http\", \"concurrency\": -1}]}", true, { } },
		{ "relative unix path", "{\"sockets\": [{\"address\": \"unix:rel/sock\","
			" \"protocol\": \"http\", \"concurrency\": 1}]}", true, {
			"'sockets[0].address' when referring to a Unix domain socket, must be an absolute"
			" path (given path: rel/sock)" } },
		{ "unix path too long", "{\"sockets\": [{\"address\": \"unix:/" + string(107, 'x')
			+ "\", \"protocol\": \"http\", \"concurrency\": 1}]}", true, {
			"'sockets[0].address' when referring to a Unix domain socket, must be a path of at"
			" most 107 bytes (given path: /" + string(107, 'x') + ")" } },
		{ "missing unix socket", "{\"sockets\": [{\"address\": \"unix:/nonexistent/sock\","
			" \"protocol\": \"http\", \"concurrency\": 1}]}", true, {
			"'sockets[0].address' refers to a non-existant Unix domain socket file (given path:"
			" /nonexistent/sock)" } },
		{ "unknown address form", "{\"sockets\": [{\"address\": \"http://x:1\","
			" \"protocol\": \"http\", \"concurrency\": 1}, {\"address\": \"unix:\","
			" \"protocol\": \"http\", \"concurrency\": 1}]}", true, {
			"'sockets[0].address' must be a Unix domain socket address (unix:/path) or a TCP"
			" socket address (tcp://host:port) (given address: http://x:1)",
			"'sockets[1].address' must be a Unix domain socket address (unix:/path) or a TCP"
			" socket address (tcp://host:port) (given address: unix:)" } },
		{ "unusable tcp ports", "{\"sockets\": [{\"address\": \"tcp://127.0.0.1:0\","
			" \"protocol\": \"http\", \"concurrency\": 1}, {\"address\": \"tcp://127.0.0.1:65536\","
			" \"protocol\": \"http\", \"concurrency\": 1}, {\"address\": \"tcp://localhost\","
			" \"protocol\": \"http\", \"concurrency\": 1}]}", true, {
			"'sockets[0].address' when referring to a TCP socket, must be a host followed by a"
			" colon and a port from 1 to 65535 (given address: tcp://127.0.0.1:0)",
			"'sockets[1].address' when referring to a TCP socket, must be a host followed by a"
			" colon and a port from 1 to 65535 (given address: tcp://127.0.0.1:65536)",
			"'sockets[2].address' when referring to a TCP socket, must be a host followed by a"
			" colon and a port from 1 to 65535 (given address: tcp://localhost)" } },
		{ "several problems in document order", "{\"sockets\": [{\"protocol\": \"http\","
			" \"concurrency\": \"1\"}, 7, {\"address\": \"tcp://[::1]:80\", \"protocol\": \"\","
			" \"concurrency\": 2}]}", true, {
			"'sockets[0].address' must be specified", "'sockets[0].concurrency' must be an integer",
			"'sockets[1]' must be an object", "'sockets[2].protocol' must be non-empty" } },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		// Each row gets a new session, so no sockets of an earlier row can reach the check for an
		// empty result. useInstanceDir() is not called, which is why the row with
		// /nonexistent/sock is told that the file is missing and not that it lies outside apps.s.
		start();
		writeProperties(c.doc);
		vector<string> result = load(c.required);
		if (c.messages.empty()) {
			EXPECT_EQ(vector<string>(), result);
		} else {
			// All problems of a document arrive in a single exception; validation does not stop at
			// the first one.
			EXPECT_EQ(vector<string>(1, detected(c.messages)), result);
			EXPECT_TRUE(session->result.sockets.empty());
		}
		// This order keeps the next start() from replacing the session while a perform built on it
		// still exists.
		perform.reset();
		session.reset();
	}
}

TEST_F(ResultPropertiesTest, SocketsAreTakenInOrder) {
	start();
	// Each entry leaves out one optional member: the first has no description and must get an
	// empty one, the second has no accept_http_requests and must get false.
	writeProperties("{\"sockets\": [" + string(VALID_SOCKET) + ", {\"address\":"
		" \"tcp://127.0.0.1:3001\", \"protocol\": \"session\", \"description\": \"second\","
		" \"concurrency\": -1}]}");
	EXPECT_EQ(vector<string>(), load(true));
	ASSERT_EQ(2u, session->result.sockets.size());
	// These references point into the vector, so nothing may be loaded again while they are in
	// use.
	const Result::Socket &first = session->result.sockets[0];
	const Result::Socket &second = session->result.sockets[1];
	EXPECT_EQ("tcp://127.0.0.1:3000", first.address);
	EXPECT_EQ("http", first.protocol);
	EXPECT_EQ("", first.description);
	EXPECT_EQ(1, first.concurrency);
	EXPECT_TRUE(first.acceptHttpRequests);
	EXPECT_EQ("session", second.protocol);
	EXPECT_EQ("second", second.description);
	EXPECT_EQ(-1, second.concurrency);
	EXPECT_FALSE(second.acceptHttpRequests);
	// One accepting socket is enough for a yes, since the second entry does not accept HTTP
	// requests.
	EXPECT_TRUE(perform->resultHasSocketThatAcceptsHttpRequests());
	EXPECT_FALSE(perform->resultHasSocketWithPreloaderProtocol());
}

TEST_F(ResultPropertiesTest, UnixSocketsMustLieDirectlyInAppsS) {
	useInstanceDir();
	string apps = instance->path() + "/apps.s";
	// The subdirectory really exists, so sockets[0] is turned down for lying one level too deep
	// and not for a missing parent.
	ASSERT_EQ(0, mkdir((apps + "/sub").c_str(), 0755));
	listenAt(apps + "/good");
	start();
	// The entries are, in order, too deep, in another instance's apps.s, in the right place but
	// missing, and good. Only the first three may yield a message. Neither of the first two files
	// exists, yet both get the location message, so the place is judged before existence.
	writeProperties("{\"sockets\": ["
		"{\"address\": \"unix:" + apps + "/sub/x\", \"protocol\": \"http\", \"concurrency\": 1},"
		"{\"address\": \"unix:/tmp/other-instance/apps.s/x\", \"protocol\": \"http\", \"concurrency\": 1},"
		"{\"address\": \"unix:" + apps + "/missing\", \"protocol\": \"http\", \"concurrency\": 1},"
		"{\"address\": \"unix:" + apps + "/good\", \"protocol\": \"http\", \"concurrency\": 1}]}");
	// Starts with the quote that closes the field name: "'sockets[0].address" plus this text reads
	// 'sockets[0].address', when referring to and so on.
	string outside = "', when referring to a Unix domain socket, must be an absolute path to a"
		" file in '" + apps + "' (given path: ";
	EXPECT_EQ(vector<string>(1, detected({
		"'sockets[0].address" + outside + apps + "/sub/x)",
		"'sockets[1].address" + outside + "/tmp/other-instance/apps.s/x)",
		"'sockets[2].address' refers to a non-existant Unix domain socket file (given path: "
			+ apps + "/missing)" })), load(true));
}

TEST_F(ResultPropertiesTest, UnixSocketOwnerMustBeTheAppUser) {
	if (!rootWithTestUsers()) {
		GTEST_SKIP() << "needs root and the test users (scripts/setup-test-users.sh)";
	}
	config.user = "cvn_test_a";
	config.group = "cvn_test_a";
	useInstanceDir();
	string socket = instance->path() + "/apps.s/sock";
	// The test runs as root at this point, so the socket file belongs to root and the first load
	// must fail on its owner.
	listenAt(socket);
	start();
	writeProperties("{\"sockets\": [{\"address\": \"unix:" + socket
		+ "\", \"protocol\": \"http\", \"concurrency\": 1}]}");
	EXPECT_EQ(vector<string>(1, detected({ "'sockets[0].address', when referring to a Unix"
		" domain socket file, must be owned by user cvn_test_a (actual owner: root)" })),
		load(true));

	// The ids are those of the configured user only because start() prepared the session;
	// newSession() alone leaves them at -1, which would tell lchown to change nothing. The same
	// document then passes, so the owner was the sole obstacle.
	ASSERT_EQ(0, lchown(socket.c_str(), session->uid, session->gid));
	EXPECT_EQ(vector<string>(), load(true));
}

// The process's user may add entries to apps.s and replace its own: only
// a socket node itself passes, and the result holds that very node.
TEST_F(ResultPropertiesTest, AUnixAddressMustBeTheSocketNodeItself) {
	useInstanceDir();
	string apps = instance->path() + "/apps.s";
	TestSupport::TempDir elsewhere;
	// A live listener outside apps.s. The link made next leads to a socket that could be connected
	// to, so its refusal is due to its being a link.
	listenAt(elsewhere.file("target"));
	ASSERT_EQ(0, symlink(elsewhere.file("target").c_str(), (apps + "/link").c_str()));
	TestSupport::writeFile(apps + "/file", "");
	listenAt(apps + "/sock");
	start();
	writeProperties("{\"sockets\": ["
		"{\"address\": \"unix:" + apps + "/link\", \"protocol\": \"http\", \"concurrency\": 1},"
		"{\"address\": \"unix:" + apps + "/file\", \"protocol\": \"http\", \"concurrency\": 1}]}");
	EXPECT_EQ(vector<string>(1, detected({
		"'sockets[0].address', when referring to a Unix domain socket, must be a Unix domain"
			" socket file, not a symbolic link (given path: " + apps + "/link)",
		"'sockets[1].address', when referring to a Unix domain socket, must be a Unix domain"
			" socket file (given path: " + apps + "/file)" })), load(true));

	// The same session is loaded again, this time with one TCP and one Unix address, to compare
	// what each leaves in node.
	writeProperties("{\"sockets\": [" + string(VALID_SOCKET) + ", {\"address\": \"unix:"
		+ apps + "/sock\", \"protocol\": \"http\", \"concurrency\": 1}]}");
	EXPECT_EQ(vector<string>(), load(true));
	ASSERT_EQ(2u, session->result.sockets.size());
	// A TCP socket has no file system node, which -1 stands for. The Unix socket carries an open
	// descriptor instead.
	EXPECT_EQ(-1, (int) session->result.sockets[0].node);
	int node = session->result.sockets[1].node;
	ASSERT_NE(-1, node);

	// Swapped for a link after the check: the node still names the checked
	// socket, and with its listener gone a connect is refused.
	struct stat checked, now;
	// The inode number has to be taken before the unlink, as the path leads to something else
	// afterwards.
	ASSERT_EQ(0, lstat((apps + "/sock").c_str(), &checked));
	ASSERT_EQ(0, unlink((apps + "/sock").c_str()));
	ASSERT_EQ(0, symlink(elsewhere.file("target").c_str(), (apps + "/sock").c_str()));
	ASSERT_EQ(0, fstat(node, &now));
	EXPECT_EQ(checked.st_ino, now.st_ino);
	// Closes the listener of apps.s/sock, the last one added. The one at the link's target keeps
	// listening, so a connect that went by the path would succeed; only a connect through the node
	// can be refused.
	listeners.pop_back();
	try {
		FileDescriptor fd(connectToServer(socketNodeAddress(node)), NULL, 0);
		ADD_FAILURE() << "connected through a replaced socket";
	} catch (const SystemException &e) {
		EXPECT_EQ(ECONNREFUSED, e.code());
	}
}

TEST_F(ResultPropertiesTest, SymlinkedFileIsNotFollowed) {
	start();
	TestSupport::TempDir elsewhere;
	TestSupport::writeFile(elsewhere.file("p.json"), "{\"sockets\": [" + string(VALID_SOCKET) + "]}");
	// The target is a valid document, so the link alone can make the load fail.
	ASSERT_EQ(0, symlink(elsewhere.file("p.json").c_str(), propertiesPath().c_str()));
	// The existence check does say yes to a link. The refusal comes only when the file is to be
	// read.
	EXPECT_TRUE(HandshakePerform::responseFileExists(session->responseDirFd, "properties.json"));
	// Called directly and not through load(), because a FileSystemException is expected here and
	// load() turns only a SpawnException into a message list.
	EXPECT_THROW(perform->loadResultPropertiesFromResponseDir(true), FileSystemException);
	EXPECT_TRUE(session->result.sockets.empty());
}

TEST_F(ResultPropertiesTest, TheFourCasesOfAnInvalidResult) {
	// Shared by the two cases that blame Corvane itself: internal field errors and the internal
	// wrapper.
	const string internalSolution = "<p class=\"sole-solution\">This is a bug in Corvane. <a"
		" href=\"https://www.corvane.example/support\">Please report this bug</a> to the Corvane"
		" authors.</p>";
	struct Case {
		const char *name;
		// The first three are copied into config, and internalErrors decides whether the internal
		// list is passed. The first row has a wrapper too and still expects the text about a bug
		// in Corvane: internal errors outrank the wrapper.
		bool generic, wrapper, thirdParty, internalErrors;
		JourneyType type;
		// The step that must be marked as failed. It depends on who is to blame and on the journey
		// type: internal errors fail the handshake step, the other cases a step of the subprocess.
		JourneyStep step;
		string summary, problem, solution;
	} cases[] = {
		{ "internal field errors", false, true, false, true, SPAWN_DIRECTLY,
		  SPAWNING_KIT_HANDSHAKE_PERFORM,
		  "Error spawning the web application: a bug in Corvane caused the spawn result to be invalid: ",
		  "<p>The Halvern Corvane(R) application server tried to start the web application, but"
		  " encountered a bug in Corvane itself. The errors are as follows:</p><ul>",
		  internalSolution },
		{ "generic application", true, false, false, false, SPAWN_DIRECTLY,
		  SUBPROCESS_APP_LOAD_OR_EXEC, APP_SUMMARY,
		  "<p>The Halvern Corvane(R) application server tried to start the web application, but"
		  " encountered a bug in the application. Corvane expected the application to communicate"
		  " back various information about its startup procedure, but the application did not"
		  " communicate back that correctly. The errors are as follows:</p><ul>",
		  "<p class=\"sole-solution\">Since this is a bug in the web application, please report"
		  " this problem to the application's developer. This problem is outside Corvane's"
		  " control.</p>" },
		{ "third-party wrapper", false, true, true, false, SPAWN_THROUGH_PRELOADER,
		  SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER,
		  "Error spawning the web application: a bug in a third-party application wrapper caused"
		  " the spawn result to be invalid: ",
		  "<p>The Halvern Corvane(R) application server tried to start the web application through"
		  " a helper tool called the \"wrapper\". This helper tool is not part of Corvane. Corvane"
		  " expected the helper tool to communicate back various information about the"
		  " application's startup procedure, but the tool did not communicate back correctly. The"
		  " errors are as follows:</p><ul>",
		  "<p class=\"sole-solution\">This is a bug in the wrapper, so please contact the author of"
		  " the wrapper. This problem is outside Corvane's control. Below follows the command that"
		  " Corvane tried to execute, so that you can infer which wrapper was used:</p><pre>run"
		  " &lt;app&gt;</pre>" },
		{ "internal wrapper", false, true, false, false, START_PRELOADER,
		  SUBPROCESS_WRAPPER_PREPARATION,
		  "Error spawning the web application: a bug in a Corvane-internal application wrapper"
		  " caused the spawn result to be invalid: ",
		  "<p>The Halvern Corvane(R) application server tried to start the web application through"
		  " a Corvane-internal helper tool (called the \"wrapper\"), but Corvane encountered a bug"
		  " in this helper tool. Corvane expected the helper tool to communicate back various"
		  " information about the application's startup procedure, but the tool did not"
		  " communicate back correctly. The errors are as follows:</p><ul>",
		  internalSolution },
	};
	// The angle brackets show where escaping happens. "a < b" must stay as it is in the summary
	// and the details, but appear as "a &lt; b" in the HTML list.
	vector<string> internal = { "pid is not set", "a < b" };
	vector<string> appSupplied = { "'sockets' must be <specified>" };
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		config.genericApp = c.generic;
		config.startsUsingWrapper = c.wrapper;
		config.wrapperSuppliedByThirdParty = c.thirdParty;
		config.startCommand = "run <app>";
		start(c.type);
		// The application's errors are passed in every case, but when there are internal ones only
		// those may be listed.
		const vector<string> &errors = c.internalErrors ? internal : appSupplied;
		SpawnException e = catchSpawnException([&]() {
			perform->throwSpawnExceptionBecauseOfResultValidationErrors(
				c.internalErrors ? internal : vector<string>(), appSupplied);
		});
		EXPECT_EQ(INTERNAL_ERROR, e.getErrorCategory());
		EXPECT_EQ(c.step, e.getJourney().getFirstFailedStep());
		// Plain text, so the errors are expected unescaped here.
		EXPECT_EQ(c.summary + toString(errors), e.getSummary());
		EXPECT_EQ(toString(errors), e.getAdvancedProblemDetails());
		string items;
		for (const string &error: errors) {
			items += "<li>" + escapeHTML(error) + "</li>";
		}
		EXPECT_EQ(c.problem + items + "</ul>", e.getProblemDescriptionHTML());
		EXPECT_EQ(c.solution, e.getSolutionDescriptionHTML());
		// The pid that start() gave to perform.
		EXPECT_EQ(12345, e.getSubprocessPid());
		EXPECT_EQ("(not available)", e.getStdoutAndErrData());
		perform.reset();
		session.reset();
	}
}

} // anonymous namespace
