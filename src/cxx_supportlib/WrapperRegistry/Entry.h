// WrapperRegistry::Entry: one language whose applications the system starts
// through a loader script of its own (a "wrapper"): the loader script, the
// title of its processes, the interpreter that runs the loader by default and
// the startup files that mark an application root of this language.
//
// A plain value: copying copies the views, never the texts. The texts of an
// entry taken from a Registry point into that registry's string storage and
// live as long as the registry. Any thread may read an entry.
#ifndef _CORVANE_WRAPPER_REGISTRY_ENTRY_H_
#define _CORVANE_WRAPPER_REGISTRY_ENTRY_H_

#include <boost/container/small_vector.hpp>

#include <StaticString.h>

namespace WrapperRegistry {

struct Entry {
	typedef boost::container::small_vector<StaticString, 3> StartupFiles;

	// The language's name and the entry's key, e.g. "ruby". Empty for the
	// null entry.
	StaticString language;
	// The name shown to people, e.g. "Ruby".
	StaticString displayName;
	// File name of the loader in the installation's helper-scripts directory.
	StaticString loaderScript;
	// The title that the application processes bear.
	StaticString processTitle;
	// Runs the loader when the pool options name no interpreter.
	StaticString defaultInterpreter;
	// Names relative to the application root whose existence marks an
	// application of this language; the first is the default startup file.
	StartupFiles defaultStartupFiles;

	// The null entry: every text empty, no startup files.
	Entry() { }

	bool isNull() const {
		return language.empty();
	}
};

} // namespace WrapperRegistry

#endif /* _CORVANE_WRAPPER_REGISTRY_ENTRY_H_ */
