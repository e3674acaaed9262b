// Where the parts of the installation lie: the agent executable's
// directory, support binaries, helper scripts, resources, documentation and
// the Ruby and Node.js support libraries.
//
// Built once per agent from the install spec (the "corvane_root"
// configuration value): either the path of a location file (an ini file with
// a "locations" section) written by a packaged installation, or the root of
// an unpacked source tree. A plain value: read-only after construction and
// readable from any thread; copy it for work on other threads.
#ifndef _CORVANE_RESOURCE_LOCATOR_H_
#define _CORVANE_RESOURCE_LOCATOR_H_

#include <string>

class IniFile;

class ResourceLocator {
public:
	// Throws FileSystemException when the install spec cannot be examined or
	// the location file cannot be read, RuntimeException when the location
	// file lacks a key, and IniFileLexer::Token::ExpectanceException on a
	// syntax error in it. A path that is not a regular file is a source
	// tree root, whether it exists or not.
	explicit ResourceLocator(const std::string &installSpec);

	const std::string &getInstallSpec() const { return installSpec; }
	const std::string &getPackagingMethod() const { return packagingMethod; }
	const std::string &getBinDir() const { return binDir; }
	const std::string &getSupportBinariesDir() const { return supportBinariesDir; }
	const std::string &getHelperScriptsDir() const { return helperScriptsDir; }
	const std::string &getResourcesDir() const { return resourcesDir; }
	const std::string &getDocDir() const { return docDir; }
	const std::string &getRubyLibDir() const { return rubyLibDir; }
	const std::string &getNodeLibDir() const { return nodeLibDir; }

	// $HOME/.corvane/support-binaries/<version>. Throws what the home
	// directory lookup throws.
	std::string getUserSupportBinariesDir() const;

	// The full path of a support binary: from the installation, else (unless
	// running as root, where HOME may belong to someone else) from the
	// per-user directory. Throws RuntimeException when neither has it.
	std::string findSupportBinary(const std::string &name) const;

private:
	std::string installSpec;
	std::string packagingMethod;
	std::string binDir;
	std::string supportBinariesDir;
	std::string helperScriptsDir;
	std::string resourcesDir;
	std::string docDir;
	std::string rubyLibDir;
	std::string nodeLibDir;

	void readLocationFile(const std::string &path);
	void useSourceTree(const std::string &root);
	static std::string getOption(const IniFile &file, const std::string &key);
};

#endif
