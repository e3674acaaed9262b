// The XML report: its exact form for an empty and a populated pool, with
// and without secrets, and the details of its elements.
#include "ReportsFixture.h"

#include <sstream>

#include <Constants.h>
#include <Core/SpawningKit/UserSwitchingRules.h>
#include <Utils.h>

using namespace std;
using namespace ReportsTests;

namespace {

const char EMPTY_POOL_XML[] =
	"<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n"
	"<info version=\"3\"><corvane_version>" CORVANE_VERSION "</corvane_version>"
	"<group_count>0</group_count><process_count>0</process_count><max>6</max>"
	"<capacity_used>0</capacity_used><get_wait_list_size>0</get_wait_list_size>"
	"{WAIT_LIST}<supergroups></supergroups></info>";

const char POPULATED_HEADER_XML[] =
	"<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n"
	"<info version=\"3\"><corvane_version>" CORVANE_VERSION "</corvane_version>"
	"<group_count>3</group_count><process_count>3</process_count><max>6</max>"
	"<capacity_used>6</capacity_used><get_wait_list_size>0</get_wait_list_size>"
	"{WAIT_LIST}<supergroups>";

// A group without processes; {N} its name, {S} the number being spawned.
const char SPAWNING_GROUP_XML[] =
	"<supergroup><name>{N}</name><state>READY</state>"
	"<get_wait_list_size>0</get_wait_list_size><capacity_used>{S}</capacity_used>{SECRET}"
	"<group default=\"true\"><name>{N}</name><component_name>{N}</component_name>"
	"<app_root>{APP_ROOT}</app_root><app_type></app_type><environment>production</environment>"
	"<uuid>{UUID}</uuid><enabled_process_count>0</enabled_process_count>"
	"<disabling_process_count>0</disabling_process_count>"
	"<disabled_process_count>0</disabled_process_count><capacity_used>{S}</capacity_used>"
	"<get_wait_list_size>0</get_wait_list_size><disable_wait_list_size>0</disable_wait_list_size>"
	"<processes_being_spawned>{S}</processes_being_spawned><spawning/>{KEYS}"
	"<life_status>ALIVE</life_status>{USER}<options>{OPTIONS}</options>"
	"<processes></processes></group></supergroup>";

const char GAMMA_XML[] =
	"<supergroup><name>gamma</name><state>READY</state>"
	"<get_wait_list_size>0</get_wait_list_size><capacity_used>3</capacity_used>{SECRET}"
	"<group default=\"true\"><name>gamma</name><component_name>gamma</component_name>"
	"<app_root>{APP_ROOT}</app_root><app_type></app_type><environment>production</environment>"
	"<uuid>{UUID}</uuid><enabled_process_count>1</enabled_process_count>"
	"<disabling_process_count>1</disabling_process_count>"
	"<disabled_process_count>1</disabled_process_count><capacity_used>3</capacity_used>"
	"<get_wait_list_size>0</get_wait_list_size><disable_wait_list_size>0</disable_wait_list_size>"
	"<processes_being_spawned>0</processes_being_spawned><restarting/>{KEYS}"
	"<life_status>ALIVE</life_status>{USER}<options>{OPTIONS}</options><processes>"
	"<process><pid>1</pid><sticky_session_id>101</sticky_session_id><gupid>gupid-1</gupid>"
	"<concurrency>1</concurrency><sessions>0</sessions><busyness>0</busyness>"
	"<processed>12345678</processed><spawner_creation_time>1000</spawner_creation_time>"
	"<spawn_start_time>2000</spawn_start_time><spawn_end_time>1699726094000000</spawn_end_time>"
	"<last_used>1699823477000000</last_used><last_used_desc>2d 1h 2m 3s ago</last_used_desc>"
	"<uptime>3d 4h 5m 6s</uptime><life_status>ALIVE</life_status><enabled>ENABLED</enabled>"
	"{SOCKETS0}</process>"
	"<process><pid>2</pid><sticky_session_id>102</sticky_session_id><gupid>gupid-2</gupid>"
	"<concurrency>1</concurrency><sessions>3</sessions><busyness>2147483647</busyness>"
	"<processed>7</processed><spawner_creation_time>1001</spawner_creation_time>"
	"<spawn_start_time>2001</spawn_start_time><spawn_end_time>1699999700000000</spawn_end_time>"
	"<last_used>1699999990000000</last_used><last_used_desc>10s ago</last_used_desc>"
	"<uptime>5m 0s</uptime><life_status>ALIVE</life_status><enabled>DISABLING</enabled>"
	"<has_metrics>true</has_metrics><cpu>12</cpu><rss>60000</rss><pss>55000</pss>"
	"<private_dirty>51200</private_dirty><swap>1024</swap><real_memory>52224</real_memory>"
	"<vmsize>200000</vmsize><process_group_id>77</process_group_id>"
	"<command>python app.py &#38; more</command>"
	"{SOCKETS3}</process>"
	"<process><pid>3</pid><sticky_session_id>103</sticky_session_id><gupid>gupid-3</gupid>"
	"<concurrency>1</concurrency><sessions>0</sessions><busyness>0</busyness>"
	"<processed>0</processed><spawner_creation_time>1002</spawner_creation_time>"
	"<spawn_start_time>2002</spawn_start_time><spawn_end_time>1699996400000000</spawn_end_time>"
	"<last_used>1700000000000000</last_used><last_used_desc>0s ago</last_used_desc>"
	"<uptime>1h 0m 0s</uptime><life_status>ALIVE</life_status><enabled>DISABLED</enabled>"
	"{SOCKETS0}</process>"
	"<process><pid>4</pid><sticky_session_id>104</sticky_session_id><gupid>gupid-4</gupid>"
	"<concurrency>1</concurrency><sessions>0</sessions><busyness>0</busyness>"
	"<processed>0</processed><spawner_creation_time>1003</spawner_creation_time>"
	"<spawn_start_time>2003</spawn_start_time><spawn_end_time>1699999941000000</spawn_end_time>"
	"<last_used>1699999939000000</last_used><last_used_desc>1m 1s ago</last_used_desc>"
	"<uptime>59s</uptime><life_status>ALIVE</life_status><enabled>DETACHED</enabled>"
	"{SOCKETS0}</process>"
	"</processes></group></supergroup>";

// The dummy spawner's one socket, with {SESSIONS} open sessions.
const char DUMMY_SOCKETS_XML[] =
	"<sockets><socket><address>tcp://127.0.0.1:1234</address><protocol>session</protocol>"
	"<concurrency>1</concurrency><accept_http_requests>1</accept_http_requests>"
	"<sessions>{SESSIONS}</sessions></socket></sockets>";

class XmlReportTest: public ReportsTest {
protected:
	// REQUIRES: the pool lock.
	string expectedGroupXml(const Group &group, bool secrets) {
		string text = group.getName() == "alpha" ? fill(SPAWNING_GROUP_XML, { { "N", "alpha" }, { "S", "1" } })
			: group.getName() == "beta" ? fill(SPAWNING_GROUP_XML, { { "N", "beta" }, { "S", "2" } })
			: string(GAMMA_XML);
		string key = group.getApiKey().toStaticString().toString();
		ostringstream options;
		group.options.toXml(options, kit.resourceLocator, kit.registry,
			secrets ? Options::ALL_OPTIONS : 3);
		SpawningKit::UserSwitchingInfo user =
			SpawningKit::prepareUserSwitching(group.options, kit.registry);
		return fill(text, {
			{ "SECRET", secrets ? "<secret>" + key + "</secret>" : "" },
			{ "KEYS", secrets ? "<secret>" + key + "</secret><api_key>" + key + "</api_key>" : "" },
			{ "APP_ROOT", escapeForXml(appRoot) },
			{ "UUID", group.uuid },
			{ "USER", "<user>" + escapeForXml(user.username) + "</user><uid>"
				+ toString(user.uid) + "</uid><group>" + escapeForXml(user.groupname)
				+ "</group><gid>" + toString(user.gid) + "</gid>" },
			{ "OPTIONS", options.str() },
			{ "SOCKETS0", secrets ? fill(DUMMY_SOCKETS_XML, { { "SESSIONS", "0" } }) : "" },
			{ "SOCKETS3", secrets ? fill(DUMMY_SOCKETS_XML, { { "SESSIONS", "3" } }) : "" }
		});
	}

	static Pool::ToXmlOptions fullRights(bool secrets) {
		Pool::ToXmlOptions options = Pool::ToXmlOptions::makeAuthorized();
		options.maySeeSecrets = true;
		options.secrets = secrets;
		return options;
	}
};

} // namespace

TEST_F(XmlReportTest, EmptyPoolWithAndWithoutSecrets) {
	pool->setMax(6);
	EXPECT_EQ(fill(EMPTY_POOL_XML, { { "WAIT_LIST", "" } }), pool->toXml(fullRights(false)));
	EXPECT_EQ(fill(EMPTY_POOL_XML, { { "WAIT_LIST", "<get_wait_list></get_wait_list>" } }),
		pool->toXml(fullRights(true)));
}

TEST_F(XmlReportTest, PopulatedPoolWithAndWithoutSecrets) {
	pool->setMax(6);
	createPopulation();
	PoolLock l(pool->syncher);
	stagePopulation();
	gammaProcesses[2]->processed = 0;
	gammaProcesses[3]->processed = 0;
	for (bool secrets: { false, true }) {
		SCOPED_TRACE(secrets ? "with secrets" : "without secrets");
		string expected = fill(POPULATED_HEADER_XML,
			{ { "WAIT_LIST", secrets ? "<get_wait_list></get_wait_list>" : "" } });
		for (const string &name: groupOrder()) {
			expected += expectedGroupXml(*pool->getGroup(name.c_str()), secrets);
		}
		expected += "</supergroups></info>";
		EXPECT_EQ(expected, pool->toXml(fullRights(secrets), false));
	}
	unstagePopulation();
}

TEST_F(XmlReportTest, NamesAreEscapedAndEmptyDescriptionsLeftOut) {
	Options o = quietOptions("a&b");
	getSession(o).release();
	string xml = pool->toXml(fullRights(true));
	EXPECT_NE(string::npos, xml.find("<name>a&#38;b</name><state>")) << xml;
	EXPECT_NE(string::npos, xml.find("<name>a&#38;b</name><component_name>a&#38;b</component_name>"))
		<< xml;
	EXPECT_EQ(string::npos, xml.find("a&b")) << xml;
	// The dummy socket has no description.
	EXPECT_NE(string::npos, xml.find("<protocol>session</protocol><concurrency>")) << xml;
	EXPECT_EQ(string::npos, xml.find("<description>")) << xml;
	EXPECT_EQ(string::npos, xml.find("<has_metrics>")) << xml;
}

TEST_F(XmlReportTest, PoolWaitersAreListedOnlyWithSecrets) {
	pool->setMax(1);
	Checkout &first = getSession(quietOptions("alpha"));
	Checkout &waiting = get(quietOptions("beta&co"));
	EXPECT_NE(string::npos, pool->toXml(fullRights(true)).find(
		"<get_wait_list_size>1</get_wait_list_size><get_wait_list><item>"
		"<app_group_name>beta&#38;co</app_group_name></item></get_wait_list><supergroups>"));
	EXPECT_NE(string::npos, pool->toXml(fullRights(false)).find(
		"<get_wait_list_size>1</get_wait_list_size><supergroups>"));
	first.release();
	EXPECT_TRUE(waiting.waitCalled());
}
