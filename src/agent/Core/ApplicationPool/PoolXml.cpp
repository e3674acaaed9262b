// The pool's state as one XML document: counters, the pool's wait list and
// one element per group.
#include <sstream>

#include <Constants.h>
#include <Core/ApplicationPool/Pool.h>
#include <Utils.h>

namespace ApplicationPool2 {

using namespace std;

string
Pool::toXml(const ToXmlOptions &options, bool lock) const {
	// Locking is optional, as in inspect(): pass false when the calling thread already holds the
	// pool lock, since a second lock on the same thread would never return.
	PoolLock l(syncher, boost::defer_lock);
	if (lock) {
		l.lock();
	}
	requireReportAuthorization(options);
	// Asking is not enough: the keys and sockets let their reader act for
	// the groups.
	bool secrets = options.secrets && options.maySeeSecrets;

	stringstream result;
	result << "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n";
	result << "<info version=\"3\">";
	result << "<corvane_version>" << CORVANE_VERSION << "</corvane_version>";
	result << "<group_count>" << groups.size() << "</group_count>";
	result << "<process_count>" << getProcessCount(false) << "</process_count>";
	result << "<max>" << max << "</max>";
	result << "<capacity_used>" << capacityUsedUnlocked() << "</capacity_used>";
	result << "<get_wait_list_size>" << getWaitlist.size() << "</get_wait_list_size>";
	// The size above is written for each authorized caller, but the names of the waiting
	// applications only when secrets are both requested and permitted. The names are escaped so
	// that a character such as & cannot break the document.
	if (secrets) {
		result << "<get_wait_list>";
		for (const GetWaiter &waiter: getWaitlist) {
			result << "<item><app_group_name>"
				<< escapeForXml(waiter.options.getAppGroupName())
				<< "</app_group_name></item>";
		}
		result << "</get_wait_list>";
	}
	writeXmlGroups(result, options, secrets);
	result << "</info>";
	return result.str();
}

// Writes each visible group as a supergroup element around a single default group element. The
// supergroup's state and wait list size are constants. The name, used capacity and optional key
// are read from the group, and Group::inspectXml writes the inner element.
void
Pool::writeXmlGroups(ostream &stream, const ToXmlOptions &options, bool secrets) const {
	stream << "<supergroups>";
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		const Group &group = *it.getValue();
		// Advances before the visibility check, so that the continue below cannot stay on the same
		// group.
		it.next();
		if (!reportsGroup(group, options)) {
			continue;
		}
		stream << "<supergroup>";
		stream << "<name>" << escapeForXml(group.getName()) << "</name>";
		stream << "<state>READY</state>";
		stream << "<get_wait_list_size>0</get_wait_list_size>";
		stream << "<capacity_used>" << group.capacityUsed() << "</capacity_used>";
		if (secrets) {
			stream << "<secret>" << escapeForXml(group.getApiKey().toStaticString())
				<< "</secret>";
		}
		stream << "<group default=\"true\">";
		// The combined secrets decision is handed down instead of options.secrets, so the group's
		// part follows the same rule as the elements above.
		group.inspectXml(stream, secrets);
		stream << "</group>";
		stream << "</supergroup>";
	}
	stream << "</supergroups>";
}

} // namespace ApplicationPool2
