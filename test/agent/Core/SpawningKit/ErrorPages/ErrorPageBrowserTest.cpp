// The error pages in a real browser: Debian's headless Chromium loads the
// rendered page from a file and dumps the DOM after its script ran. Skips
// when chromium is not installed.
#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "ErrorPageFixture.h"
#include <ProcessManagement/Spawn.h>
#include <SystemTools/SystemTime.h>
#include <TestSupport.h>

using namespace SpawningKit;
using namespace std;

namespace {

const char CHROMIUM[] = "/usr/bin/chromium";

// The DOM of the page after load, as Chromium dumps it. Chromium runs with a
// fresh profile directory in a process group of its own, which is gone
// when this returns.
string
dumpDom(const string &page) {
	TestSupport::TempDir dir;
	string file = dir.file("page.html");
	TestSupport::writeFile(file, page);
	string profile = "--user-data-dir=" + dir.file("profile");
	string url = "file://" + file;
	vector<const char *> argv = { "/usr/bin/timeout", "-k", "5", "60", CHROMIUM,
		"--headless", "--disable-gpu", "--dump-dom",
		"--disable-background-networking", "--disable-component-update",
		"--disable-sync", "--no-first-run", profile.c_str() };
	if (geteuid() == 0) {
		argv.push_back("--no-sandbox");
	}
	argv.push_back(url.c_str());
	argv.push_back(nullptr);

	SubprocessInfo info;
	SubprocessOutput output;
	runCommandAndCaptureOutput(argv.data(), info, output, SIZE_MAX, true, [] {
		setpgid(0, 0);
		int devnull = open("/dev/null", O_WRONLY);
		dup2(devnull, 2);
	});
	// Chromium's helpers end after its main process; give them a moment,
	// then kill what is left of the group.
	for (int i = 0; i < 100 && kill(-info.pid, 0) == 0; i++) {
		usleep(50000);
	}
	kill(-info.pid, SIGKILL);
	EXPECT_TRUE(WIFEXITED(info.status) && WEXITSTATUS(info.status) == 0)
		<< "chromium status " << info.status;
	return output.data;
}

string
titleOf(const string &dom) {
	string::size_type begin = dom.find("<title>");
	string::size_type end = dom.find("</title>");
	if (begin == string::npos || end == string::npos || end < begin) {
		return "(none)";
	}
	return dom.substr(begin + 7, end - begin - 7);
}

// The text of the duration cell of the journey table's row for `step`, or
// "(none)" when the row does not begin with the step and `state`.
string
durationCell(const string &dom, const string &step, const string &state) {
	string row = "<tr><td>" + step + "</td><td class=\"state-" + state + "\">"
		+ state + "</td><td>";
	string::size_type begin = dom.find(row);
	if (begin == string::npos) {
		return "(none)";
	}
	begin += row.size();
	return dom.substr(begin, dom.find("</td></tr>", begin) - begin);
}

class ErrorPageBrowserTest: public ::testing::Test {
protected:
	TestSupport::SpawningKitTestContext kit;
	ErrorRenderer renderer;

	ErrorPageBrowserTest()
		: renderer(*kit.context)
		{ }

	void SetUp() override {
		if (access(CHROMIUM, X_OK) != 0) {
			GTEST_SKIP() << CHROMIUM << " is not installed (Debian package chromium)";
		}
	}
};

TEST_F(ErrorPageBrowserTest, DetailedPageShowsSummaryJourneyAndConfig) {
	SpawnException e = TestSupport::makeSpawnError();
	string dom = dumpDom(renderer.renderWithDetails(e));
	EXPECT_EQ("Web application could not be started", titleOf(dom));
	EXPECT_NE(string::npos, dom.find("<p id=\"summary\" class=\"summary\">The application could "
		"not load its Gemfile</p>")) << dom;
	string duration = durationCell(dom, "SPAWNING_KIT_PREPARATION", "STEP_PERFORMED");
	EXPECT_EQ(" s", duration.substr(duration.size() - 2)) << dom;
	EXPECT_EQ(string::npos, duration.find_first_not_of("0123456789. s")) << duration;
	EXPECT_NE("(none)", durationCell(dom, "SUBPROCESS_APP_LOAD_OR_EXEC", "STEP_ERRORED"));
	// Rows in the order of the steps, not of their names.
	string::size_type preparation = dom.find("<tr><td>SPAWNING_KIT_PREPARATION<");
	string::size_type fork = dom.find("<tr><td>SPAWNING_KIT_FORK_SUBPROCESS<");
	string::size_type appLoad = dom.find("<tr><td>SUBPROCESS_APP_LOAD_OR_EXEC<");
	EXPECT_LT(preparation, fork);
	EXPECT_LT(fork, appLoad);
	EXPECT_NE(string::npos, dom.find("<dt>app_root</dt><dd>/srv/shop</dd>"));
	EXPECT_NE(string::npos, dom.find("<summary>Application process</summary>"));
	EXPECT_NE(string::npos, dom.find("class=\"sole-solution\""));
	EXPECT_EQ(string::npos, dom.find(TestSupport::SECRET_VALUE));

	string shortDom = dumpDom(renderer.renderWithoutDetails(e));
	EXPECT_EQ("Web application could not be started", titleOf(shortDom));
	EXPECT_NE(string::npos, shortDom.find("The application could not load its Gemfile"));
	EXPECT_EQ(string::npos, dom.find("The next attempt"));
}

TEST_F(ErrorPageBrowserTest, DetailedPageShowsTheNextAttempt) {
	SpawnException e = TestSupport::makeSpawnError();
	e.setNextAttemptTime(SystemTime::getUsec() + 30000000);
	string dom = dumpDom(renderer.renderWithDetails(e));
	EXPECT_NE(string::npos, dom.find("<p id=\"next-attempt\">The next attempt to start the "
		"application will be made in ")) << dom;
}

TEST_F(ErrorPageBrowserTest, InjectedMarkupRunsNoScript) {
	const string attack =
		"document.title='PWNED';document.body.appendChild(document.createElement('pwned-marker'))";
	SpawnException e = TestSupport::makeSpawnError();
	e.setSummary("</script><script>" + attack + "</script>");
	e.setProblemDescriptionHTML("<p class=\"lead\">Kept <strong>text</strong></p>"
		"<img src=\"x\" onerror=\"" + attack + "\">"
		"<a href=\"javascript:" + attack + "\">js link</a>"
		"<a href=\"https://example.org/help\" onclick=\"" + attack + "\">help</a>"
		"</script><script>" + attack + "</script>"
		"<div onmouseover=\"x()\" style=\"color:red\">styled</div>");
	e.setSolutionDescriptionHTML("<iframe src=\"https://example.org\"></iframe><svg onload=\""
		+ attack + "\"></svg><p>solution</p>");
	e.setStdoutAndErrData("</script><script>" + attack + "</script><img src=x onerror=\""
		+ attack + "\">");

	string dom = dumpDom(renderer.renderWithDetails(e));
	EXPECT_EQ("Web application could not be started", titleOf(dom));
	EXPECT_EQ(string::npos, dom.find("<pwned-marker")) << dom;
	EXPECT_EQ(string::npos, dom.find("<img"));
	EXPECT_EQ(string::npos, dom.find("<iframe"));
	EXPECT_EQ(string::npos, dom.find("<svg"));
	EXPECT_EQ(string::npos, dom.find("href=\"javascript:"));
	// (The error description's JSON holds the same texts with \" and \u003c.)
	EXPECT_EQ(string::npos, dom.find("onclick=\""));
	EXPECT_EQ(string::npos, dom.find("onmouseover=\""));
	EXPECT_EQ(string::npos, dom.find("style=\"color"));
	// What is allowed stays, as inert markup and text.
	EXPECT_NE(string::npos, dom.find("<p class=\"lead\">Kept <strong>text</strong></p>"));
	EXPECT_NE(string::npos, dom.find("<a>js link</a>"));
	EXPECT_NE(string::npos, dom.find("<a href=\"https://example.org/help\" rel=\"noopener "
		"noreferrer\">help</a>"));
	EXPECT_NE(string::npos, dom.find("<div>styled</div>"));
	EXPECT_NE(string::npos, dom.find("<p>solution</p>"));
	EXPECT_NE(string::npos, dom.find("&lt;/script&gt;&lt;script&gt;document.title='PWNED'"));
	// The summary is text.
	EXPECT_NE(string::npos, dom.find("<p id=\"summary\" class=\"summary\">&lt;/script&gt;"));
}

} // namespace
