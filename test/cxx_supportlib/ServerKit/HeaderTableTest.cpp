/*
 * Checks the header table from outside: joining of repeated names, lookup by lower-cased name,
 * growth, erasing inside probe runs, iteration and the release of buffer references. The fixture
 * brings a memory pool, and its helpers either keep text alive for the table to refer to or build
 * headers with a chosen hash, so that a test decides which cells are used. One test replays random
 * operations on a std::map beside the table and compares the two.
 */
#include <gtest/gtest.h>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <ServerKit/HeaderTable.h>
#include <ServerKit/HttpHeaderNames.h>
#include "HttpFixture.h"

using namespace ServerKit;

namespace {

class HeaderTableTest: public ::testing::Test, public HttpFixture {
protected:
	// A deque, because push_back leaves the strings already stored where they are; in a vector,
	// growth would move short strings and the views handed out by keep() would dangle.
	std::deque<std::string> storage;

	StaticString keep(const std::string &text) {
		storage.push_back(text);
		return storage.back();
	}

	std::string valueOf(const HeaderTable &table, const char *name) {
		const LString *value = table.lookup(HashedStaticString(name));
		return value == NULL ? "<none>" : lstringToString(value);
	}

	// A header whose hash is forced, to build probe runs on purpose.
	Header *headerWithHash(const char *name, boost::uint32_t hash) {
		Header *header = static_cast<Header *>(cvn_palloc(pool, sizeof(Header)));
		cvn_lstr_init(&header->key);
		cvn_lstr_init(&header->origKey);
		cvn_lstr_init(&header->val);
		cvn_lstr_append(&header->key, pool, name, strlen(name));
		cvn_lstr_append(&header->origKey, pool, name, strlen(name));
		cvn_lstr_append(&header->val, pool, name, strlen(name));
		header->hash = hash;
		return header;
	}
};

} // namespace

TEST_F(HeaderTableTest, RepeatedNamesAreJoinedWithTheirSeparator) {
	HeaderTable table;
	table.insert(pool, "Cookie", "a=1");
	// NULL here means that the value was joined to an existing header; a new name gives back its
	// Header, as the next test shows.
	EXPECT_EQ(NULL, table.insert(pool, "cookie", "b=2"));
	table.insert(pool, "Set-Cookie", "x=1");
	table.insert(pool, "set-cookie", "y=2");
	table.insert(pool, "X-Forwarded-For", "1.1.1.1");
	table.insert(pool, "X-Forwarded-For", "2.2.2.2");
	EXPECT_EQ(3u, table.size());
	EXPECT_EQ("a=1;b=2", valueOf(table, "cookie"));
	EXPECT_EQ("x=1\ny=2", valueOf(table, "set-cookie"));
	EXPECT_EQ("1.1.1.1,2.2.2.2", valueOf(table, "x-forwarded-for"));
}

TEST_F(HeaderTableTest, LookupIsByLowerCasedNameAndKeepsTheOriginal) {
	HeaderTable table;
	Header *header = table.insert(pool, "Content-Type", "text/html");
	ASSERT_NE(nullptr, header);
	EXPECT_EQ("content-type", lstringToString(&header->key));
	EXPECT_EQ("Content-Type", lstringToString(&header->origKey));
	EXPECT_EQ(HashedStaticString("content-type").hash(), header->hash);
	EXPECT_EQ("text/html", valueOf(table, "content-type"));
	EXPECT_EQ("<none>", valueOf(table, "Content-Type"));
}

TEST_F(HeaderTableTest, GrowsWhenTheTwelfthNameOf16CellsArrives) {
	HeaderTable table(16);
	for (int i = 0; i < 11; i++) {
		table.insert(pool, keep("h" + std::to_string(i)), "v");
		// Repeats join the entry that is there, so 22 inserts leave 11 names and 16 cells; the
		// twelfth name then doubles the cells to 32.
		table.insert(pool, keep("h" + std::to_string(i)), "again");
	}
	EXPECT_EQ(16u, table.arraySize());
	table.insert(pool, "h11", "v");
	EXPECT_EQ(32u, table.arraySize());
	for (int i = 0; i < 12; i++) {
		EXPECT_NE(nullptr, table.lookup(HashedStaticString(keep("h" + std::to_string(i)))));
	}
}

TEST_F(HeaderTableTest, TableWithoutCells) {
	HeaderTable table(0);
	EXPECT_EQ(NULL, table.lookup(HashedStaticString("a")));
	HeaderTable::Iterator it(table);
	EXPECT_EQ(NULL, it.current());
	table.insert(pool, "a", "1");
	EXPECT_EQ(64u, table.arraySize());
	EXPECT_EQ("1", valueOf(table, "a"));
}

TEST_F(HeaderTableTest, EraseInsideAWrappingProbeRunKeepsTheRestFindable) {
	HeaderTable table(16);
	// Home cells 14, 14, 15, 14: the run wraps to cells 0 and 1.
	const char *names[] = { "a", "b", "c", "d" };
	boost::uint32_t homes[] = { 14, 14, 15, 14 };
	for (int i = 0; i < 4; i++) {
		Header *header = headerWithHash(names[i], homes[i]);
		table.insert(&header, pool);
		EXPECT_EQ(NULL, header);
	}
	// Each round rebuilds the run and erases another member. With a in cell 14, b in 15, c in 0
	// and d in 1, simply emptying cell 15 would cut off c and d for a search that stops at the
	// first empty cell.
	for (int erased = 0; erased < 4; erased++) {
		HeaderTable copy(16);
		for (int i = 0; i < 4; i++) {
			Header *header = headerWithHash(names[i], homes[i]);
			copy.insert(&header, pool);
		}
		// The length 1 and the forced hash make the same key that headerWithHash stored.
		copy.erase(copy.lookupCell(HashedStaticString(names[erased], 1, homes[erased])));
		EXPECT_EQ(3u, copy.size());
		for (int i = 0; i < 4; i++) {
			bool found = copy.lookupCell(HashedStaticString(names[i], 1, homes[i])) != NULL;
			EXPECT_EQ(i != erased, found) << "erased " << names[erased] << ", looked up " << names[i];
		}
	}
}

TEST_F(HeaderTableTest, EraseTheOnlyHeaderAndIterate) {
	HeaderTable table(16);
	table.insert(pool, "only", "1");
	table.erase(HashedStaticString("only"));
	EXPECT_EQ(0u, table.size());
	EXPECT_EQ(16u, table.arraySize());
	EXPECT_EQ(NULL, HeaderTable::Iterator(table).current());
	table.erase(HashedStaticString("absent"));
	EXPECT_EQ(0u, table.size());
}

TEST_F(HeaderTableTest, BehavesLikeAMapUnderRandomOperations) {
	// A fixed seed gives the same 5000 steps on every run, so a failure can be repeated.
	std::mt19937 random(1234);
	HeaderTable table(0);
	std::map<std::string, std::string> model;

	for (int step = 0; step < 5000; step++) {
		std::string name = "n" + std::to_string(random() % 60);
		unsigned int op = random() % 10;
		if (op < 6) {
			std::string value = std::to_string(random() % 100);
			table.insert(pool, keep(name), keep(value));
			auto it = model.find(name);
			if (it == model.end()) {
				model[name] = value;
			} else {
				// None of the names n0 to n59 has a separator of its own, so the model joins with
				// a comma.
				it->second += "," + value;
			}
		} else if (op < 9) {
			table.erase(HashedStaticString(keep(name)));
			model.erase(name);
		} else {
			table.clear();
			model.clear();
		}
		ASSERT_EQ(model.size(), table.size());
	}

	std::map<std::string, std::string> seen;
	HeaderTable::ConstIterator it(table);
	while (it.current() != NULL) {
		seen[lstringToString(&it->header->key)] = lstringToString(&it->header->val);
		it.next();
	}
	EXPECT_EQ(model, seen);
	for (const auto &entry: model) {
		EXPECT_EQ(entry.second, valueOf(table, entry.first.c_str()));
	}
}

// The walk stops at the last header: every count, with headers in the first
// and the last cells and past a growth, still drops every reference.
TEST_F(HeaderTableTest, ReleasingHeadersDropsTheirBlockReferences) {
	struct Case { unsigned int initialSize; std::vector<boost::uint32_t> hashes; };
	// Three hashes of 15 wrap from the last cell to 0 and 1, and sixteen headers go past the
	// growth at the twelfth.
	const Case cases[] = {
		{ 16, {} },
		{ 16, { HTTP_HOST.hash() } },
		{ 16, { 0, 15 } },
		{ 16, { 15, 15, 15 } },
		{ 32, { 31 } },
		{ 16, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 } },
	};
	for (const Case &c: cases) {
		{
			HeaderTable table(c.initialSize);
			MemoryKit::mbuf buf = buffer("Hostexample.com");
			unsigned int i = 0;
			for (boost::uint32_t hash: c.hashes) {
				Header *header = static_cast<Header *>(cvn_palloc(pool, sizeof(Header)));
				cvn_lstr_init(&header->key);
				cvn_lstr_init(&header->origKey);
				cvn_lstr_init(&header->val);
				// The numbered key keeps headers with equal hashes apart; only origKey (bytes 0 to
				// 3, "Host") and val (the 11 bytes after them) refer to the mbuf block.
				std::string key = "host" + std::to_string(i++);
				cvn_lstr_append(&header->key, pool, keep(key).data(), key.size());
				cvn_lstr_append(&header->origKey, pool, buf, buf.start, 4);
				cvn_lstr_append(&header->val, pool, buf, buf.start + 4, 11);
				header->hash = hash;
				table.insert(&header, pool);
			}
			EXPECT_EQ(c.hashes.size(), table.size());
			releaseHeaders(table);
			EXPECT_EQ(0u, table.size());
			EXPECT_EQ(nullptr, HeaderTable::Iterator(table).current());
		}
		// Counted outside the inner scope, because buf holds a reference of its own until it is
		// destroyed.
		EXPECT_EQ(0u, activeBlocks()) << c.hashes.size() << " headers";
	}
}
