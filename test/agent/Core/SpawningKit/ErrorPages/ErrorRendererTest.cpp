// Spawn error pages: the error description, the masking of secrets in
// it, the escaping that keeps it inside its script element, the short page
// and the custom page, and the failure for a missing file.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "ErrorPageFixture.h"
#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <SystemTools/SystemTime.h>
#include <TestSupport.h>

using namespace SpawningKit;
using namespace std;

namespace {

// Builds failed spawns with makeSpawnError(), turns them into pages through an ErrorRenderer on
// the kit's context, and checks the text that comes out. Detailed pages are read back through
// specOfPage(), which parses the JSON out of the script element, while the masking of dumps, the
// script escaping and the next-attempt wording are tested by calling ErrorRenderer's static
// functions directly. The constructor puts the secret into the test process's own environment, and
// this has to happen before makeSpawnError() runs for the secret to appear in the error's parent
// process dump.
class ErrorRendererTest: public ::testing::Test {
protected:
	TestSupport::SpawningKitTestContext kit;
	// Must stay declared after kit: members are constructed in declaration order, and the
	// initializer dereferences kit.context.
	ErrorRenderer renderer;

	ErrorRendererTest()
		: renderer(*kit.context)
	{
		setenv("DATABASE_PASSWORD", TestSupport::SECRET_VALUE, 1);
	}

	~ErrorRendererTest() {
		unsetenv("DATABASE_PASSWORD");
	}
};


// The JSON text of the page's error description.
Json::Value
specOfPage(const string &page) {
	const string open = "<script type=\"application/json\" id=\"error-spec\">";
	string::size_type begin = page.find(open);
	EXPECT_NE(string::npos, begin);
	begin += open.size();
	// The first closing tag is the right one only because the renderer escapes '<' inside the
	// JSON. A raw "</script>" in a value would cut the text short here and make the parse below
	// fail.
	string::size_type end = page.find("</script>", begin);
	Json::Value spec;
	EXPECT_TRUE(Json::Reader().parse(page.substr(begin, end - begin), spec));
	return spec;
}

TEST_F(ErrorRendererTest, DetailedPageCarriesTheErrorDescription) {
	SpawnException direct = TestSupport::makeSpawnError(SPAWN_DIRECTLY);
	string page = renderer.renderWithDetails(direct);
	Json::Value spec = specOfPage(page);
	EXPECT_EQ("Halvern Corvane(R)", spec["program_name"].asString());
	EXPECT_EQ("Corvane", spec["short_program_name"].asString());
	EXPECT_EQ("/srv/shop", spec["config"]["app_root"].asString());
	EXPECT_EQ("SPAWN_DIRECTLY", spec["journey"]["type"].asString());
	EXPECT_EQ("STEP_ERRORED", spec["journey"]["steps"]["SUBPROCESS_APP_LOAD_OR_EXEC"]["state"].asString());
	EXPECT_EQ("The application could not load its Gemfile", spec["error"]["summary"].asString());
	EXPECT_EQ("err-1234", spec["error"]["id"].asString());
	EXPECT_TRUE(spec["diagnostics"]["system_wide"].isMember("system_metrics"));
	EXPECT_TRUE(spec["diagnostics"]["core_process"].isMember("backtrace"));
	EXPECT_EQ(4321, spec["diagnostics"]["subprocess"]["pid"].asInt());
	// The fixture sets a preloader PID and environment for both journey types, so the absence here
	// shows that the journey type decides whether this section is written.
	EXPECT_FALSE(spec["diagnostics"].isMember("preloader_process"));
	EXPECT_NE(string::npos, page.find("<title>Web application could not be started</title>"));
	EXPECT_NE(string::npos, page.find("http-equiv=\"Content-Security-Policy\""));
	EXPECT_NE(string::npos, page.find("default-src 'none'"));

	SpawnException throughPreloader = TestSupport::makeSpawnError(SPAWN_THROUGH_PRELOADER);
	spec = specOfPage(renderer.renderWithDetails(throughPreloader));
	EXPECT_EQ(4000, spec["diagnostics"]["preloader_process"]["pid"].asInt());
	EXPECT_EQ("DATABASE_PASSWORD=<SECRET>\nHOME=/home/shop\n",
		spec["diagnostics"]["preloader_process"]["envvars"].asString());
}

TEST_F(ErrorRendererTest, NoSecretInThePageBytes) {
	for (JourneyType type: { SPAWN_DIRECTLY, SPAWN_THROUGH_PRELOADER }) {
		SpawnException e = TestSupport::makeSpawnError(type);
		// Guards against an empty success: if the raw dump did not hold the secret, the searches
		// below would find nothing even without masking.
		ASSERT_NE(string::npos, e.getParentProcessEnvvars().find(TestSupport::SECRET_VALUE));
		string page = renderer.renderWithDetails(e);
		EXPECT_EQ(string::npos, page.find(TestSupport::SECRET_VALUE));
		EXPECT_EQ(string::npos, page.find("akia-secret"));
		EXPECT_EQ(string::npos, page.find("apikey-0123456789"));
		EXPECT_EQ(string::npos, page.find("uuid-cafe-babe"));
		Json::Value spec = specOfPage(page);
		// LANG is masked because the fixture configures it, and AWS_KEY although nothing
		// configures it. PATH and PORT are neither configured nor masked.
		EXPECT_EQ("PATH=/usr/bin\nDATABASE_PASSWORD=<SECRET>\nLANG=<SECRET>\n"
			"AWS_KEY=<SECRET>\nPORT=3000\n",
			spec["diagnostics"]["subprocess"]["envvars"].asString());
		EXPECT_NE(string::npos, spec["diagnostics"]["core_process"]["envvars"].asString()
			.find("DATABASE_PASSWORD=<SECRET>\n"));
	}
}

TEST_F(ErrorRendererTest, MaskingEnvironmentDumps) {
	Config::EnvironmentVariables configured;
	configured.insert("PORT", "x", true);
	// Masking goes by name: PORT is hidden because it is configured, although its value there is
	// "x" and not 3000. Names are matched with case, so "path" is masked where PATH is not, and a
	// bare "LC_" does not count as a locale variable. A line without '=', such as the rest of a
	// multi-line value, is replaced whole, while an empty line stays empty and a missing final
	// newline is not added.
	struct Case { const char *input; const char *expected; } cases[] = {
		{ "PATH=/bin\nHOME=/root\nUSER=root\nLOGNAME=root\nSHELL=/bin/sh\nPWD=/\nTMPDIR=/tmp\n",
		  "PATH=/bin\nHOME=/root\nUSER=root\nLOGNAME=root\nSHELL=/bin/sh\nPWD=/\nTMPDIR=/tmp\n" },
		{ "LANG=C.UTF-8\nLC_ALL=C\nLC_=x\n", "LANG=C.UTF-8\nLC_ALL=C\nLC_=<SECRET>\n" },
		{ "IN_CORVANE=1\nCORVANE_APP_ENV=production\nRAILS_ENV=production\nNODE_PATH=/n\n",
		  "IN_CORVANE=1\nCORVANE_APP_ENV=production\nRAILS_ENV=production\nNODE_PATH=/n\n" },
		{ "SECRET_KEY_BASE=abc\npath=/lower\n", "SECRET_KEY_BASE=<SECRET>\npath=<SECRET>\n" },
		{ "PORT=3000\n", "PORT=<SECRET>\n" },
		{ "MULTI=line one\nline two\n\nX=1", "MULTI=<SECRET>\n<SECRET>\n\nX=<SECRET>" },
		{ "=value\n", "=<SECRET>\n" },
		{ "", "" },
	};
	for (const Case &c: cases) {
		EXPECT_EQ(c.expected, ErrorRenderer::maskEnvDump(c.input, configured)) << c.input;
	}
}

TEST_F(ErrorRendererTest, ErrorDescriptionCannotLeaveItsScriptElement) {
	Json::Value doc;
	// The byte sequences are U+2028 and U+2029, which older JavaScript treats as line ends inside
	// string literals, and their neighbour U+2027, which needs no escape but must survive the
	// round trip below.
	doc["a"] = "</script><script>alert(1)</script> & <!-- \xE2\x80\xA8 \xE2\x80\xA9 \xE2\x80\xA7";
	string text = ErrorRenderer::jsonForScriptElement(doc);
	EXPECT_EQ(string::npos, text.find('<'));
	EXPECT_EQ(string::npos, text.find('>'));
	EXPECT_EQ(string::npos, text.find('&'));
	EXPECT_EQ(string::npos, text.find("\xE2\x80\xA8"));
	EXPECT_EQ(string::npos, text.find("\xE2\x80\xA9"));
	EXPECT_NE(string::npos, text.find("\\u003c/script\\u003e"));
	Json::Value back;
	ASSERT_TRUE(Json::Reader().parse(text, back));
	EXPECT_EQ(doc, back);
}

TEST_F(ErrorRendererTest, ShortPage) {
	SpawnException e = TestSupport::makeSpawnError();
	e.setSummary("Failed <b>badly</b> & more");
	string page = renderer.renderWithoutDetails(e);
	EXPECT_NE(string::npos, page.find("<title>Web application could not be started</title>"));
	EXPECT_NE(string::npos, page.find("Failed &lt;b&gt;badly&lt;/b&gt; &amp; more"));
	EXPECT_EQ(string::npos, page.find("<b>badly"));
	EXPECT_NE(string::npos, page.find("err-1234"));
	EXPECT_NE(string::npos, page.find("href=\"https://www.corvane.example\""));
	EXPECT_NE(string::npos, page.find("Halvern Corvane(R)"));
	EXPECT_NE(string::npos, page.find("default-src 'none'"));
	EXPECT_EQ(string::npos, page.find("{{"));
	EXPECT_EQ(string::npos, page.find(TestSupport::SECRET_VALUE));
	EXPECT_EQ(string::npos, page.find("/srv/shop"));
}

TEST_F(ErrorRendererTest, TheNextAttemptInWords) {
	// 2023-11-14 22:13:20 UTC.
	const boost::uint64_t next = 1700000000ull * 1000000;
	struct Case {
		boost::uint64_t nextAttempt;
		boost::uint64_t now;
		const char *text;
	};
	// Times are in microseconds and the wait is rounded up to whole seconds: 1 and 1000000
	// microseconds both give "1 second", 1000001 gives "2 seconds". A time equal to or before now
	// means the next request retries, and 0 means that no time is set, which gives an empty text.
	const Case cases[] = {
		{ 0, next, "" },
		{ next, next, "The next request will make a new attempt to start the application." },
		{ next, next + 1, "The next request will make a new attempt to start the application." },
		{ next, next - 1, "The next attempt to start the application will be made in 1 second"
			" (at 2023-11-14 22:13:20 UTC)." },
		{ next, next - 1000000, "The next attempt to start the application will be made in"
			" 1 second (at 2023-11-14 22:13:20 UTC)." },
		{ next, next - 1000001, "The next attempt to start the application will be made in"
			" 2 seconds (at 2023-11-14 22:13:20 UTC)." },
		{ next + 59000000, next, "The next attempt to start the application will be made in"
			" 59 seconds (at 2023-11-14 22:14:19 UTC)." },
	};
	SpawnException e = TestSupport::makeSpawnError();
	for (const Case &c: cases) {
		e.setNextAttemptTime(c.nextAttempt);
		EXPECT_EQ(c.text, ErrorRenderer::describeNextAttempt(e, c.now))
			<< c.nextAttempt << " at " << c.now;
	}
}

TEST_F(ErrorRendererTest, BothPagesSayWhenTheNextAttemptWillBe) {
	SpawnException e = TestSupport::makeSpawnError();
	EXPECT_EQ(string::npos, renderer.renderWithoutDetails(e).find("id=\"next-attempt\""));
	EXPECT_FALSE(specOfPage(renderer.renderWithDetails(e)).isMember("next_attempt"));

	// The pages read the real clock, so the time lies 30 seconds ahead to still be in the future
	// when they are rendered. Only the sentence up to the number is compared, because the number
	// depends on when rendering happens.
	e.setNextAttemptTime(SystemTime::getUsec() + 30000000);
	const string sentence = "The next attempt to start the application will be made in ";
	string page = renderer.renderWithoutDetails(e);
	EXPECT_NE(string::npos, page.find("<p id=\"next-attempt\">" + sentence)) << page;
	EXPECT_EQ(sentence, specOfPage(renderer.renderWithDetails(e))["next_attempt"].asString()
		.substr(0, sentence.size()));
}

TEST_F(ErrorRendererTest, CustomPageAndMissingFiles) {
	TestSupport::TempDir dir;
	string custom = dir.file("custom.html");
	// The length is passed explicitly because the literal contains a NUL byte, at which the plain
	// constructor would stop. The placeholder must come back unreplaced.
	string bytes("<html>{{SUMMARY}} \xff\x00 raw</html>", 31);
	TestSupport::writeFile(custom, bytes);
	EXPECT_EQ(bytes, renderer.renderCustom(custom));
	EXPECT_THROW(renderer.renderCustom(dir.file("absent.html")), FileSystemException);

	// An installation whose short page lacks its script (and template):
	// the script is what is missing.
	string resources = dir.file("install/resources/templates/error_renderer");
	makeDirTree(resources + "/without_details/dist");
	TestSupport::writeFile(resources + "/without_details/dist/styles.css", "");
	ResourceLocator locator(dir.file("install"));
	// Set before the renderer is constructed, so that its templates directory comes from the
	// incomplete installation.
	kit.context->resourceLocator = &locator;
	ErrorRenderer broken(*kit.context);
	EXPECT_EQ(resources, broken.getTemplatesDir());
	SpawnException e = TestSupport::makeSpawnError();
	try {
		broken.renderWithoutDetails(e);
		ADD_FAILURE() << "no exception";
	} catch (const FileSystemException &ex) {
		EXPECT_EQ(resources + "/without_details/dist/bundle.js", ex.filename());
		EXPECT_NE(string::npos, string(ex.what()).find("Cannot open '" + resources
			+ "/without_details/dist/bundle.js' for reading")) << ex.what();
	}
	// The local locator is destroyed when this test returns, before kit is, so the context must
	// not keep pointing to it.
	kit.context->resourceLocator = &kit.resourceLocator;
}

} // namespace
