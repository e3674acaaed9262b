// The report tests' fixture: the pool fixture (dummy spawner) with a forced
// clock and a staged population that shows every state the reports know:
// a group spawning one process, one spawning two, and a restarting group
// with a process in each of its four lists. The population is staged under
// the pool lock and put back before the lock is released, so that the
// pool's self-checks and destroy() see a consistent pool again.
#ifndef _CORVANE_TEST_REPORTS_FIXTURE_H_
#define _CORVANE_TEST_REPORTS_FIXTURE_H_

#include <map>
#include <string>
#include <vector>
#include <algorithm>

#include "../Pool/PoolFixture.h"
#include <SystemTools/SystemTime.h>

namespace ReportsTests {

using namespace ApplicationPool2;
using namespace PoolTests;

// The forced "now", in seconds.
const time_t NOW = 1700000000;
const boost::uint64_t NOW_USEC = (boost::uint64_t) NOW * 1000000;
const boost::uint64_t DAY = 86400;

// Replaces every "{KEY}" of `text` by its value.
inline std::string
fill(std::string text, const std::map<std::string, std::string> &values) {
	for (const auto &entry: values) {
		std::string token = "{" + entry.first + "}";
		std::string::size_type pos;
		while ((pos = text.find(token)) != std::string::npos) {
			text.replace(pos, token.size(), entry.second);
		}
	}
	return text;
}

class ReportsTest: public PoolTest {
protected:
	// gamma's processes by pid (1 to 4).
	std::vector<ProcessPtr> gammaProcesses;

	void TearDown() override {
		SystemTime::releaseAll();
		// A process must not outlive its group.
		gammaProcesses.clear();
		PoolTest::TearDown();
	}

	Options quietOptions(const char *name) {
		Options o = options(name);
		o.minProcesses = 0;
		o.userSwitching = false;
		return o;
	}

	// Makes the three groups and gamma's four processes; the clock is
	// forced to NOW afterwards.
	void createPopulation() {
		pool->findOrCreateGroup(quietOptions("alpha"));
		pool->findOrCreateGroup(quietOptions("beta"));
		Options o = quietOptions("gamma");
		o.minProcesses = 4;
		getSession(o).release();
		ASSERT_TRUE(settled("gamma", 4));
		SystemTime::force(NOW);
		SystemTime::forceUsec(NOW_USEC);
	}

	// REQUIRES: the pool lock.
	void stagePopulation() {
		GroupPtr alpha = pool->getGroup("alpha");
		alpha->m_spawning = true;
		alpha->processesBeingSpawned = 1;
		GroupPtr beta = pool->getGroup("beta");
		beta->m_spawning = true;
		beta->processesBeingSpawned = 2;

		GroupPtr gamma = pool->getGroup("gamma");
		gamma->m_restarting = true;
		gammaProcesses.assign(gamma->enabledProcesses.begin(), gamma->enabledProcesses.end());
		std::sort(gammaProcesses.begin(), gammaProcesses.end(),
			[](const ProcessPtr &a, const ProcessPtr &b) { return a->getPid() < b->getPid(); });
		const boost::uint64_t ages[4][2] = {
			// Seconds since the spawn ended, since the last use.
			{ 3 * DAY + 4 * 3600 + 5 * 60 + 6, 2 * DAY + 3600 + 2 * 60 + 3 },
			{ 300, 10 },
			{ 3600, 0 },
			{ 59, 61 }
		};
		for (unsigned int i = 0; i < 4; i++) {
			Process &p = *gammaProcesses[i];
			p.initializeStickySessionId(101 + i);
			p.spawnerCreationTime = 1000 + i;
			p.spawnStartTime = 2000 + i;
			p.spawnEndTime = NOW_USEC - ages[i][0] * 1000000;
			p.lastUsed = NOW_USEC - ages[i][1] * 1000000;
		}
		// Long figures are written whole.
		gammaProcesses[0]->processed = 12345678;
		gammaProcesses[1]->processed = 7;
		ProcessMetrics &m = gammaProcesses[1]->metrics;
		m.pid = 2;
		m.cpu = 12;
		m.rss = 60000;
		m.pss = 55000;
		m.privateDirty = 51200;
		m.swap = 1024;
		m.vmsize = 200000;
		m.processGroupId = 77;
		m.command = "python app.py & more";

		moveProcess(*gamma, gammaProcesses[1], gamma->disablingProcesses);
		moveProcess(*gamma, gammaProcesses[2], gamma->disabledProcesses);
		moveProcess(*gamma, gammaProcesses[3], gamma->detachedProcesses);
		// Outside the enabled list, where busyness is counted.
		gammaProcesses[1]->sessions = 3;
		gammaProcesses[1]->getSockets()[0].sessions = 3;
	}

	// REQUIRES: the pool lock.
	void unstagePopulation() {
		GroupPtr alpha = pool->getGroup("alpha");
		alpha->m_spawning = false;
		alpha->processesBeingSpawned = 0;
		GroupPtr beta = pool->getGroup("beta");
		beta->m_spawning = false;
		beta->processesBeingSpawned = 0;
		GroupPtr gamma = pool->getGroup("gamma");
		gamma->m_restarting = false;
		gammaProcesses[1]->sessions = 0;
		gammaProcesses[1]->getSockets()[0].sessions = 0;
		for (unsigned int i = 1; i < 4; i++) {
			moveProcess(*gamma, gammaProcesses[i], gamma->enabledProcesses);
		}
	}

	static void moveProcess(Group &group, const ProcessPtr &process, ProcessList &to) {
		group.removeProcessFromList(process, listOf(group, *process));
		group.addProcessToList(process, to);
	}

	static ProcessList &listOf(Group &group, const Process &process) {
		switch (process.enabled) {
		case Process::DISABLING:
			return group.disablingProcesses;
		case Process::DISABLED:
			return group.disabledProcesses;
		case Process::DETACHED:
			return group.detachedProcesses;
		default:
			return group.enabledProcesses;
		}
	}

	// The names of the groups in the pool's table order. REQUIRES: the lock.
	std::vector<std::string> groupOrder() {
		std::vector<std::string> result;
		StringKeyTable<GroupPtr>::ConstIterator it(pool->groups);
		while (*it != nullptr) {
			result.push_back(it.getKey().toString());
			it.next();
		}
		return result;
	}
};

} // namespace ReportsTests

#endif
