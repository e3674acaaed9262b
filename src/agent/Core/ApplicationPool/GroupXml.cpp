// One group as the inside of the XML report's "group" element.
#include <Core/ApplicationPool/Group.h>
#include <Core/SpawningKit/UserSwitchingRules.h>
#include <LoggingKit/Logging.h>
#include <Utils.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

const char *
lifeStatusText(Group::LifeStatus status) {
	switch (status) {
	case Group::ALIVE:
		return "ALIVE";
	case Group::SHUTTING_DOWN:
		return "SHUTTING_DOWN";
	case Group::SHUT_DOWN:
		return "SHUT_DOWN";
	default:
		P_BUG("Unknown 'lifeStatus' state " << (int) status);
		return "";
	}
}

// The process writes only the inside of its element, so the tags are added here. An empty list
// writes nothing.
void
writeProcesses(ostream &stream, const ProcessList &processes, bool includeSockets) {
	for (const ProcessPtr &process: processes) {
		stream << "<process>";
		process->inspectXml(stream, includeSockets);
		stream << "</process>";
	}
}

} // namespace

// Takes no lock itself. Counters and lists are read one after another, so the report agrees with
// itself only if the caller keeps the group from changing meanwhile.
void
Group::inspectXml(ostream &stream, bool includeSecrets) const {
	stream << "<name>" << escapeForXml(getName()) << "</name>";
	stream << "<component_name>" << escapeForXml(getName()) << "</component_name>";
	stream << "<app_root>" << escapeForXml(options.appRoot) << "</app_root>";
	stream << "<app_type>" << escapeForXml(options.appType) << "</app_type>";
	stream << "<environment>" << escapeForXml(options.environment) << "</environment>";
	stream << "<uuid>" << uuid << "</uuid>";
	stream << "<enabled_process_count>" << enabledCount << "</enabled_process_count>";
	stream << "<disabling_process_count>" << disablingCount << "</disabling_process_count>";
	stream << "<disabled_process_count>" << disabledCount << "</disabled_process_count>";
	stream << "<capacity_used>" << capacityUsed() << "</capacity_used>";
	stream << "<get_wait_list_size>" << getWaitlist.size() << "</get_wait_list_size>";
	stream << "<disable_wait_list_size>" << disableWaitlist.size()
		<< "</disable_wait_list_size>";
	stream << "<processes_being_spawned>" << processesBeingSpawned
		<< "</processes_being_spawned>";
	// These empty elements are written only while the state holds, so a reader tests for their
	// presence, not for a value.
	if (m_spawning) {
		stream << "<spawning/>";
	}
	if (restarting()) {
		stream << "<restarting/>";
	}
	// Without secrets both elements are missing, not empty. With them, the same escaped key
	// appears under two names.
	if (includeSecrets) {
		string key = escapeForXml(getApiKey().toStaticString());
		stream << "<secret>" << key << "</secret>";
		stream << "<api_key>" << key << "</api_key>";
	}
	stream << "<life_status>" << lifeStatusText(getLifeStatus()) << "</life_status>";

	// Worked out from the group's options at the time of the report, not read from a running
	// process.
	SpawningKit::UserSwitchingInfo user =
		SpawningKit::prepareUserSwitching(options, getWrapperRegistry());
	stream << "<user>" << escapeForXml(user.username) << "</user>";
	stream << "<uid>" << (unsigned int) user.uid << "</uid>";
	stream << "<group>" << escapeForXml(user.groupname) << "</group>";
	stream << "<gid>" << (unsigned int) user.gid << "</gid>";

	stream << "<options>";
	// ALL_OPTIONS is -1 and so has API_KEY_OPTION (4) set. The other choice is 1 | 2 = 3, which
	// leaves that bit clear and keeps the key out.
	options.toXml(stream, getResourceLocator(), getWrapperRegistry(),
		includeSecrets ? Options::ALL_OPTIONS
			: Options::SPAWN_OPTIONS | Options::PER_GROUP_POOL_OPTIONS);
	stream << "</options>";

	stream << "<processes>";
	// includeSecrets also decides whether sockets are included. Detached processes have no counter
	// above, so there can be more process elements than the three counts add up to.
	writeProcesses(stream, enabledProcesses, includeSecrets);
	writeProcesses(stream, disablingProcesses, includeSecrets);
	writeProcesses(stream, disabledProcesses, includeSecrets);
	writeProcesses(stream, detachedProcesses, includeSecrets);
	stream << "</processes>";
}

} // namespace ApplicationPool2
