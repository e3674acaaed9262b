// The pool's groups in the administration panel's JSON form: each setting
// with the origin of its value, and each group's properties.
#include <Core/ApplicationPool/Pool.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

// Builds one entry of the form {"value": ..., "source": {"type": ...}}. Indexing the absent
// "source" member creates the inner object on the way.
Json::Value
configEntry(const Json::Value &value, const char *sourceType) {
	Json::Value entry(Json::objectValue);
	entry["value"] = value;
	entry["source"]["type"] = sourceType;
	return entry;
}

} // namespace

Json::Value
Pool::inspectConfigInAdminPanelFormat(const ToJsonOptions &options) const {
	// Only the member function pointer differs between the two public reports. Locking,
	// authorization and the choice of groups are shared in inspectGroupsInAdminPanelFormat.
	return inspectGroupsInAdminPanelFormat(options, &Group::inspectConfigInAdminPanelFormat);
}

Json::Value
Pool::inspectPropertiesInAdminPanelFormat(const ToJsonOptions &options) const {
	return inspectGroupsInAdminPanelFormat(options,
		&Group::inspectPropertiesInAdminPanelFormat);
}

Json::Value
Pool::inspectGroupsInAdminPanelFormat(const ToJsonOptions &options,
	void (Group::*inspectGroup)(Json::Value &) const) const
{
	// Unlike inspect() and toXml(), this has no way to skip locking, so a caller must not already
	// hold the pool lock.
	PoolLock l(syncher);
	requireReportAuthorization(options);
	Json::Value result(Json::objectValue);
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		const Group &group = *it.getValue();
		it.next();
		// The name filter narrows the report but grants nothing: a group it names must still pass
		// reportsGroup. Groups that fail either test are left out without an error.
		if (options.hasGroupFilter && !options.groupFilter.contains(group.getName())) {
			continue;
		}
		if (!reportsGroup(group, options)) {
			continue;
		}
		// The empty object is stored under the group's name first, and the inspector then fills it
		// in place through the reference.
		Json::Value &groupJson = result[group.getName()] = Json::Value(Json::objectValue);
		(group.*inspectGroup)(groupJson);
	}
	return result;
}

Json::Value
Pool::makeSingleValueJsonConfigFormat(const Json::Value &value,
	const Json::Value &defaultValue)
{
	// The order is fixed: the value in force first, then the default. Value 5 with default 3 gives
	// both entries, 3 with 3 gives the default alone, 5 with a null default gives the ephemeral
	// entry alone, and null with null gives an empty array.
	Json::Value result(Json::arrayValue);
	// Json::Value equality compares types first: 500 unsigned is not 500.
	if (value != defaultValue) {
		result.append(configEntry(value, "ephemeral"));
	}
	if (!defaultValue.isNull()) {
		result.append(configEntry(defaultValue, "default"));
	}
	return result;
}

Json::Value
Pool::makeSingleStrValueJsonConfigFormat(const StaticString &value) {
	Json::Value result(Json::arrayValue);
	// With no default to compare against, the entry is written even for an empty string.
	// makeSingleNonEmptyStrValueJsonConfigFormat is the variant that leaves it out.
	result.append(configEntry(Json::Value(value.toString()), "ephemeral"));
	return result;
}

Json::Value
Pool::makeSingleStrValueJsonConfigFormat(const StaticString &value,
	const StaticString &defaultValue)
{
	// Both sides become JSON strings, so the default is never null here and its entry is always
	// present, even when it is empty.
	return makeSingleValueJsonConfigFormat(
		Json::Value(value.toString()),
		Json::Value(defaultValue.toString()));
}

Json::Value
Pool::makeSingleNonEmptyStrValueJsonConfigFormat(const StaticString &value) {
	if (value.empty()) {
		return Json::Value(Json::arrayValue);
	}
	return makeSingleStrValueJsonConfigFormat(value);
}

} // namespace ApplicationPool2
