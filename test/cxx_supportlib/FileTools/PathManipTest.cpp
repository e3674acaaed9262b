/*
 * Checks path helpers in two ways. Absolutizing and splitting are compared with literal results,
 * while symlink resolution and canonicalization run on real entries in a temporary directory.
 * Relative input depends on the working directory, so the last test, which changes it, saves it
 * first and puts it back afterwards.
 */
#include <gtest/gtest.h>
#include <FileTools/PathManip.h>
#include <Exceptions.h>
#include <TestSupport.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string
currentDir() {
	char buffer[4096];
	EXPECT_NE(nullptr, getcwd(buffer, sizeof(buffer)));
	return buffer;
}

} // namespace

TEST(PathManipTest, AbsolutizePath) {
	EXPECT_EQ("/a/b/d", absolutizePath("/a//b/./c/../d/"));
	EXPECT_EQ("/", absolutizePath("/.."));
	EXPECT_EQ("/", absolutizePath("//"));
	EXPECT_EQ("/", absolutizePath("..", "/"));
	EXPECT_EQ("/srv/app/x", absolutizePath("x", "/srv/app/"));
	EXPECT_EQ("/srv/x", absolutizePath("../x", "/srv/app"));
	// The ".." removes "link" as plain text, giving "/a". A link of that name would not be
	// followed to its target first.
	EXPECT_EQ("/a", absolutizePath("link/..", "/a"));
	EXPECT_EQ(currentDir(), absolutizePath(""));
	// A relative base is itself placed under the working directory, so "x" in "rel" becomes the
	// current directory plus "/rel/x".
	EXPECT_EQ(currentDir() + "/rel/x", absolutizePath("x", "rel"));
	EXPECT_EQ(currentDir() + "/log/x.log", absolutizePath("./log//x.log"));
}

TEST(PathManipTest, DirAndBaseNames) {
	struct Case {
		const char *path;
		const char *dirName;
		const char *baseName;
	} cases[] = {
		{ "", ".", "." },
		{ "a", ".", "a" },
		{ "/", "/", "/" },
		{ "///", "/", "/" },
		{ "/a", "/", "a" },
		{ "a/b", "a", "b" },
		{ "a/b/", "a", "b" },
		{ "a//b//", "a", "b" },
		{ "//a", "/", "a" },
		{ "/x/y", "/x", "y" },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.dirName, extractDirNameStatic(c.path).toString()) << c.path;
		// The C library keeps a leading "//" of its own.
		if (std::string(c.path) != "//a") {
			EXPECT_EQ(c.dirName, extractDirName(c.path)) << c.path;
		}
		EXPECT_EQ(c.baseName, extractBaseName(c.path)) << c.path;
	}
}

TEST(PathManipTest, ResolveSymlinkAndCanonicalize) {
	TestSupport::TempDir dir;
	std::string file = dir.file("file");
	TestSupport::writeFile(file, "");
	ASSERT_EQ(0, symlink("t", dir.file("rel").c_str()));
	ASSERT_EQ(0, symlink("/abs/t", dir.file("abs").c_str()));

	EXPECT_EQ(file, resolveSymlink(file));
	// A relative target comes back joined to the directory of the link. Neither "t" nor "/abs/t"
	// is created here, so the target need not exist.
	EXPECT_EQ(dir.path() + "/t", resolveSymlink(dir.file("rel")));
	EXPECT_EQ("/abs/t", resolveSymlink(dir.file("abs")));
	try {
		resolveSymlink(dir.file("missing"));
		FAIL();
	} catch (const FileSystemException &e) {
		EXPECT_EQ(ENOENT, e.code());
		EXPECT_EQ("Cannot resolve possible symlink '" + dir.file("missing") + "'", e.brief());
	}

	char cwd[4096];
	ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
	ASSERT_EQ(0, chdir(dir.path().c_str()));
	// A link named without a directory has "." as its directory, hence "./t" and not "t".
	EXPECT_EQ("./t", resolveSymlink("rel"));
	ASSERT_EQ(0, chdir(cwd));

	// The temporary directory may itself be reached through a symlink, so the expected path is
	// built on its canonical form.
	std::string real = canonicalizePath(dir.path());
	ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0755));
	EXPECT_EQ(real + "/file", canonicalizePath(dir.path() + "/./sub/../file"));
	EXPECT_THROW(canonicalizePath(dir.file("missing")), FileSystemException);
}
