/*
 * Works out the directories of an installation once, in the constructor, and afterwards only
 * answers from the stored strings. The type of the install spec decides the source: a regular file
 * is parsed as a location file, anything else is taken as a source tree root with a fixed layout.
 * findSupportBinary() is the one lookup that touches the file system later, so its answer can
 * change between calls.
 */
#include <ResourceLocator.h>

#include <unistd.h>

#include <Constants.h>
#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <SystemTools/UserDatabase.h>
#include <Utils/IniFile.h>

using namespace std;

static const char LOCATIONS_SECTION[] = "locations";

ResourceLocator::ResourceLocator(const string &_installSpec)
	: installSpec(_installSpec)
{
	if (getFileType(installSpec, nullptr, nullptr, 0) == FILE_TYPE_REGULAR) {
		readLocationFile(installSpec);
	} else {
		useSourceTree(installSpec);
	}
}

// Every key is mandatory, with no default: the first missing one throws out of the constructor, so
// no half-filled object is ever visible.
void
ResourceLocator::readLocationFile(const string &path) {
	IniFile file(path);
	packagingMethod    = getOption(file, "packaging_method");
	binDir             = getOption(file, "bin_dir");
	supportBinariesDir = getOption(file, "support_binaries_dir");
	helperScriptsDir   = getOption(file, "helper_scripts_dir");
	resourcesDir       = getOption(file, "resources_dir");
	docDir             = getOption(file, "doc_dir");
	rubyLibDir         = getOption(file, "ruby_libdir");
	nodeLibDir         = getOption(file, "node_libdir");
}

void
ResourceLocator::useSourceTree(const string &root) {
	packagingMethod    = "unknown";
	binDir             = root + "/bin";
	supportBinariesDir = root + "/buildout/support-binaries";
	helperScriptsDir   = root + "/src/helper-scripts";
	resourcesDir       = root + "/resources";
	docDir             = root + "/doc";
	rubyLibDir         = root + "/src/ruby_supportlib";
	nodeLibDir         = root + "/src/nodejs_supportlib";
}

// A missing section and a missing key end in the same exception, which names the key and the file.
string
ResourceLocator::getOption(const IniFile &file, const string &key) {
	IniFileSectionPtr section = file.section(LOCATIONS_SECTION);
	if (section != nullptr && section->hasKey(key)) {
		return section->get(key);
	}
	throw RuntimeException("Option '" + key + "' missing in file '" + file.getName() + "'");
}

string
ResourceLocator::getUserSupportBinariesDir() const {
	return getHomeDir() + "/" + USER_NAMESPACE_DIRNAME + "/support-binaries/"
		+ CORVANE_VERSION;
}

static bool
isRegularFile(const string &path) {
	return getFileType(path, nullptr, nullptr, 0) == FILE_TYPE_REGULAR;
}

string
ResourceLocator::findSupportBinary(const string &name) const {
	string installed = supportBinariesDir + "/" + name;
	try {
		if (isRegularFile(installed)) {
			return installed;
		}
	} catch (const SystemException &) {
		// Unreadable counts as absent; the per-user directory may have it.
	}

	// Tested before the per-user path is built, so a root process never consults the home
	// directory here.
	if (geteuid() == 0) {
		throw RuntimeException("Support binary " + name + " not found (tried: "
			+ installed + ")");
	}

	string perUser = getUserSupportBinariesDir() + "/" + name;
	// Unlike the first probe, this one is not guarded: an exception from examining the per-user
	// path reaches the caller.
	if (isRegularFile(perUser)) {
		return perUser;
	}
	throw RuntimeException("Support binary " + name + " not found (tried: "
		+ installed + " and " + perUser + ")");
}
