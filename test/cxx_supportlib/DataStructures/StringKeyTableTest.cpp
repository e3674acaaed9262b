/*
 * Checks an open-addressing hash table whose cells hold the values while the key bytes lie in a
 * separate, growing storage, addressed by offset. A key's hash picks its home cell; if that is
 * taken, the key goes into the next free one, wrapping at the end. Many tests choose the hash
 * themselves in order to force collisions and wraps. Others check when the cells and the key
 * storage grow, and that pointers into the table may be passed to an insert that moves what they
 * point at.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include <DataStructures/StringKeyTable.h>

namespace {

typedef StringKeyTable<int> IntTable;
typedef StringKeyTable<std::string> StringTable;

// A cell header is one 32-bit word plus the hash.
static_assert(sizeof(StringKeyTable<void *>::Cell) == 16, "cells of small values take 16 bytes");

// A key whose home cell we choose, by giving it a hash.
HashedStaticString
keyWithHash(const std::string &storage, std::uint32_t hash) {
	// The result only views the string, which must outlive it. With 16 cells, a hash below 16 is
	// also the index of the home cell.
	return HashedStaticString(storage.data(), storage.size(), hash);
}

std::string
numbered(const char *prefix, unsigned int i) {
	return std::string(prefix) + std::to_string(i);
}

TEST(StringKeyTableTest, TableWithoutCellsAllocatesOnFirstInsert) {
	// With no cells there is nothing to index or wrap around, so each read, the erase and the
	// iterator have to handle this state before the first insert.
	IntTable table(0, 0);
	EXPECT_EQ(0u, table.arraySize());
	EXPECT_FALSE(table.contains("a"));
	const int *value;
	EXPECT_FALSE(table.lookup("a", &value));
	// A failed lookup sets the pointer to null; it is not left uninitialised.
	EXPECT_EQ(nullptr, value);
	EXPECT_FALSE(table.erase("a"));
	EXPECT_EQ(nullptr, *IntTable::ConstIterator(table));
	int *any;
	EXPECT_FALSE(table.lookupRandom(nullptr, &any));

	table.insert("a", 1);
	// The first insert falls back to the same sizes that a default-constructed table starts with.
	EXPECT_EQ(16u, table.arraySize());
	EXPECT_EQ(240u, table.keyStorageCapacity());
	EXPECT_EQ(1, table.lookupCopy("a"));
}

TEST(StringKeyTableTest, GrowsBeforeReachingThreeQuarters) {
	IntTable table;
	for (unsigned int i = 0; i < 11; i++) {
		table.insert(numbered("key", i), i);
	}
	EXPECT_EQ(16u, table.arraySize());
	// A present key at the threshold does not grow the table.
	table.insert("key3", 33);
	EXPECT_EQ(16u, table.arraySize());
	EXPECT_EQ(33, table.lookupCopy("key3"));

	// The twelfth entry would reach 16 * 3 / 4 = 12, so the cells double before it goes in.
	table.insert("key11", 11);
	EXPECT_EQ(32u, table.arraySize());
	EXPECT_EQ(12u, table.size());
	for (unsigned int i = 0; i < 12; i++) {
		EXPECT_EQ(i == 3 ? 33 : int(i), table.lookupCopy(numbered("key", i))) << i;
	}
}

TEST(StringKeyTableTest, OverwriteFlag) {
	IntTable table;
	IntTable::Cell *first = table.insert("k", 1);
	// With the flag off, the existing cell is returned and its value left alone.
	EXPECT_EQ(first, table.insert("k", 2, false));
	EXPECT_EQ(1, table.lookupCopy("k"));
	EXPECT_EQ(first, table.insert("k", 3));
	EXPECT_EQ(3, table.lookupCopy("k"));
	EXPECT_EQ(1u, table.size());
}

TEST(StringKeyTableTest, LookupsOfAbsentKeys) {
	StringTable table;
	table.insert("present", "yes");
	// lookupCopy() returns a default-constructed value for an absent key, so the result alone
	// cannot tell "absent" from a stored empty string.
	EXPECT_EQ("", table.lookupCopy("absent"));
	EXPECT_FALSE(table.contains(""));
	// Lookups and erases treat empty or overlong keys as absent, whereas inserting such a key is
	// an assertion.
	EXPECT_FALSE(table.contains(std::string(256, 'x')));
	EXPECT_FALSE(table.erase(""));
	EXPECT_FALSE(table.erase(std::string(300, 'x')));
}

TEST(StringKeyTableTest, KeyLengthLimits) {
	IntTable table;
	std::string longest(255, 'x');
	table.insert(longest, 1);
	EXPECT_EQ(1, table.lookupCopy(longest));
	EXPECT_DEATH(table.insert(std::string(256, 'x'), 1), "key.size\\(\\) <= MAX_KEY_LENGTH");
	EXPECT_DEATH(table.insert("", 1), "!key.empty\\(\\)");
}

TEST(StringKeyTableTest, EraseAssertions) {
	IntTable table;
	IntTable::Cell *cell = table.insert("a", 1);
	table.erase(cell);
	// The pointer still refers to an empty cell here because no other key was there to be shifted
	// into it.
	EXPECT_DEATH(table.erase(cell), "!cellIsEmpty\\(cell\\)");
	std::string a = "a";
	IntTable::Cell *first = table.insert(keyWithHash(a, 0), 1);   // cell 0
	// As the key lies in cell 0, adding the array size gives the address just past the last cell.
	EXPECT_DEATH(table.erase(first + table.arraySize()),
		"cell >= m_cells && cell - m_cells < m_arraySize");
}

TEST(StringKeyTableTest, InitAssertions) {
	// 12 & 11 is 8, so 12 is not a power of two. The second case shows that cells and key storage
	// must be both zero or both nonzero.
	EXPECT_DEATH(IntTable(12, 240), "\\(initialSize & \\(initialSize - 1\\)\\) == 0");
	EXPECT_DEATH(IntTable(16, 0), "\\(initialSize == 0\\) == \\(initialStorageSize == 0\\)");
}

TEST(StringKeyTableTest, KeyStorageGrowth) {
	IntTable table;
	// Ten 22-byte keys use 230 bytes of the 240.
	for (unsigned int i = 0; i < 10; i++) {
		std::string key = std::string(21, 'a' + i) + "!";
		table.insert(key, i);
	}
	// Each key takes one more byte than its length, for a terminator: 10 * 23 = 230.
	ASSERT_EQ(230u, table.keyStorageUsed());
	ASSERT_EQ(240u, table.keyStorageCapacity());

	std::string key(20, 'z');
	IntTable::Cell *cell = table.insert(key, 99);
	// The new key needs 21 bytes and 230 + 21 exceeds 240. The new capacity equals (240 + 21) * 3
	// / 2, rounded down.
	EXPECT_EQ(391u, table.keyStorageCapacity());
	EXPECT_EQ(230u, table.keyOffsetOf(cell));
	EXPECT_EQ(key, std::string(table.keyStorage() + 230, 20));
	EXPECT_EQ('\0', table.keyStorage()[250]);
	EXPECT_EQ(251u, table.keyStorageUsed());
}

TEST(StringKeyTableTest, ReinsertedKeyIsStoredAgainUntilClear) {
	IntTable table;
	table.insert("abc", 1);
	table.erase("abc");
	IntTable::Cell *cell = table.insert("abc", 2);
	// The first copy, 3 bytes and a terminator, stays behind as unused space after the erase, so
	// the second starts at 4.
	EXPECT_EQ(4u, table.keyOffsetOf(cell));
	EXPECT_EQ(8u, table.keyStorageUsed());

	// Clearing makes the key storage reusable from offset 0 but keeps both capacities.
	table.clear();
	EXPECT_TRUE(table.empty());
	EXPECT_EQ(nullptr, *IntTable::Iterator(table));
	EXPECT_EQ(16u, table.arraySize());
	EXPECT_EQ(240u, table.keyStorageCapacity());
	cell = table.insert("def", 3);
	EXPECT_EQ(0u, table.keyOffsetOf(cell));
}

TEST(StringKeyTableTest, EraseShiftsCollidingKeysBack) {
	IntTable table;
	std::string a = "a", b = "b", c = "c", d = "d";
	table.insert(keyWithHash(a, 5), 1);
	table.insert(keyWithHash(b, 5), 2);   // probes to cell 6
	table.insert(keyWithHash(c, 7), 3);   // home 7, already at home
	table.insert(keyWithHash(d, 6), 4);   // home 6, probes to cell 8

	// A lookup starts at the home cell and stops at the first empty one, so the erase may not
	// leave a gap in a run. Nor may a key move in front of its home: c would be missed in cell 6,
	// so the gap there is filled by d instead.
	EXPECT_TRUE(table.erase(keyWithHash(a, 5)));
	IntTable::Iterator it(table);
	// Cell order after the shift: b moved back to 5, d to 6, c stays at 7.
	ASSERT_NE(nullptr, *it);
	EXPECT_EQ("b", it.getKey());
	it.next();
	EXPECT_EQ("d", it.getKey());
	it.next();
	EXPECT_EQ("c", it.getKey());
	it.next();
	EXPECT_EQ(nullptr, *it);

	EXPECT_EQ(2, table.lookupCopy(keyWithHash(b, 5)));
	EXPECT_EQ(3, table.lookupCopy(keyWithHash(c, 7)));
	EXPECT_EQ(4, table.lookupCopy(keyWithHash(d, 6)));
}

TEST(StringKeyTableTest, EraseShiftsAcrossTheWrap) {
	IntTable table;
	std::string a = "a", b = "b", c = "c";
	table.insert(keyWithHash(a, 15), 1);
	table.insert(keyWithHash(b, 15), 2);  // wraps to cell 0
	table.insert(keyWithHash(c, 0), 3);   // home 0, probes to cell 1
	// The shift has to compare positions around the wrap: cell 0 comes after cell 15 for b, whose
	// home is 15, while c may move no further back than cell 0.
	table.erase(keyWithHash(a, 15));
	EXPECT_EQ(2, table.lookupCopy(keyWithHash(b, 15)));
	EXPECT_EQ(3, table.lookupCopy(keyWithHash(c, 0)));
	IntTable::Iterator it(table);
	EXPECT_EQ("c", it.getKey());   // moved to cell 0
	it.next();
	EXPECT_EQ("b", it.getKey());   // moved to cell 15
}

TEST(StringKeyTableTest, EraseReleasesTheValue) {
	StringKeyTable< std::shared_ptr<int> > table;
	std::shared_ptr<int> value = std::make_shared<int>(1);
	table.insert("k", value);
	EXPECT_EQ(2, value.use_count());
	// The cell stays allocated, so the erase itself has to drop the value; otherwise the reference
	// would live on in the empty cell.
	table.erase("k");
	EXPECT_EQ(1, value.use_count());
}

TEST(StringKeyTableTest, MatchesAReferenceUnderRandomInsertsAndErases) {
	// Few distinct home cells force long probe runs that wrap around.
	std::mt19937 random(1234);
	IntTable table;
	std::map<std::string, int> reference;
	std::map<std::string, std::uint32_t> hashes;
	for (unsigned int round = 0; round < 20000; round++) {
		std::string key = numbered("k", random() % 200);
		// A key keeps its first hash for the whole run, as a lookup with another one would start
		// at a different cell and miss it.
		if (hashes.find(key) == hashes.end()) {
			hashes[key] = random() % 8;
		}
		HashedStaticString hkey = keyWithHash(key, hashes[key]);
		if (random() % 3 == 0) {
			// The map returns the number of erased entries, 0 or 1, which must agree with the
			// table's answer, also for absent keys.
			EXPECT_EQ(reference.erase(key) == 1, table.erase(hkey));
		} else {
			int value = random();
			table.insert(hkey, value);
			reference[key] = value;
		}
		ASSERT_EQ(reference.size(), table.size());
	}
	for (const auto &entry : reference) {
		EXPECT_EQ(entry.second, table.lookupCopy(keyWithHash(entry.first, hashes[entry.first])));
	}
	// Each iterated key must be in the reference, and the totals must match, so an entry skipped
	// by the iterator shows up.
	unsigned int iterated = 0;
	for (IntTable::Iterator it(table); *it != nullptr; it.next()) {
		EXPECT_EQ(1u, reference.count(it.getKey()));
		iterated++;
	}
	EXPECT_EQ(reference.size(), iterated);
}

TEST(StringKeyTableTest, CompactSizes) {
	IntTable table;
	table.compact();
	// The smallest array that stays below three quarters full is chosen. No entries fit 1 cell; 3
	// entries would fill 4 cells to exactly that limit and so get 8; 12 would do the same to 16
	// and get 32.
	EXPECT_EQ(1u, table.arraySize());
	for (unsigned int i = 0; i < 3; i++) {
		table.insert(numbered("key", i), i);
	}
	table.compact();
	EXPECT_EQ(8u, table.arraySize());
	for (unsigned int i = 3; i < 12; i++) {
		table.insert(numbered("key", i), i);
	}
	table.compact();
	EXPECT_EQ(32u, table.arraySize());
	for (unsigned int i = 0; i < 12; i++) {
		EXPECT_EQ(int(i), table.lookupCopy(numbered("key", i)));
	}
}

// Despite its name the lookup is repeatable: it returns a remembered entry and picks a new one
// when that is erased. Callers must not expect an even spread.
TEST(StringKeyTableTest, LookupRandom) {
	IntTable table;
	HashedStaticString key;
	int *value;
	EXPECT_FALSE(table.lookupRandom(&key, &value));
	EXPECT_EQ(nullptr, value);

	std::string a = "a", b = "b", c = "c";
	table.insert(keyWithHash(b, 9), 2);
	table.insert(keyWithHash(c, 12), 3);
	table.insert(keyWithHash(a, 4), 1);
	ASSERT_TRUE(table.lookupRandom(&key, &value));
	EXPECT_EQ("a", key);
	// The key comes back with the hash it was inserted with, not a recomputed one.
	EXPECT_EQ(4u, key.hash());
	EXPECT_EQ(1, *value);

	// The remembered entry is gone: the first occupied cell wins, and stays.
	table.erase(keyWithHash(a, 4));
	ASSERT_TRUE(table.lookupRandom(&key, &value));
	EXPECT_EQ("b", key);
	// Overwriting a present key does not change which entry is remembered.
	table.insert(keyWithHash(c, 12), 30);
	ASSERT_TRUE(table.lookupRandom(nullptr, &value));
	EXPECT_EQ(2, *value);

	table.erase(keyWithHash(b, 9));
	table.erase(keyWithHash(c, 12));
	EXPECT_FALSE(table.lookupRandom(&key, &value));
	EXPECT_EQ(nullptr, value);
}

TEST(StringKeyTableTest, CopiesAnswerLikeTheirSource) {
	StringTable source;
	for (unsigned int i = 0; i < 20; i++) {
		source.insert(numbered("key", i), numbered("value", i));
	}
	source.erase("key4");
	StringTable copy(source);
	StringTable assigned;
	// This entry must vanish in the assignment, which replaces the contents and does not merge
	// them.
	assigned.insert("other", "x");
	assigned = source;
	// Self-assignment must not free the cells before reading from them.
	assigned = assigned;

	for (StringTable *table : { &copy, &assigned }) {
		EXPECT_EQ(19u, table->size());
		EXPECT_FALSE(table->contains("other"));
		EXPECT_FALSE(table->contains("key4"));
		for (unsigned int i = 0; i < 20; i++) {
			if (i != 4) {
				EXPECT_EQ(numbered("value", i), table->lookupCopy(numbered("key", i)));
			}
		}
		// The remembered entry is copied too, so source and copy give the same answer.
		HashedStaticString fromSource, fromCopy;
		std::string *value;
		source.lookupRandom(&fromSource, &value);
		table->lookupRandom(&fromCopy, &value);
		EXPECT_EQ(fromSource, fromCopy);
	}

	IntTable empty(0, 0);
	// Copying a table without cells gives one that also allocates on its first insert.
	IntTable emptyCopy(empty);
	EXPECT_EQ(0u, emptyCopy.arraySize());
	emptyCopy.insert("a", 1);
	EXPECT_EQ(1, emptyCopy.lookupCopy("a"));
}

TEST(StringKeyTableTest, InsertingValuesAndKeysFromTheTableItself) {
	StringTable table;
	// Fill to the growth threshold so that the next new key rebuilds the cells.
	for (unsigned int i = 0; i < 11; i++) {
		table.insert(numbered("key", i), std::string(100, 'a' + i));
	}
	const std::string *value;
	ASSERT_TRUE(table.lookup("key3", &value));
	// The argument refers to a value inside the old cells. The table must take its copy before it
	// gives those cells up, or it would read freed memory.
	table.insert("copy", *value);
	EXPECT_EQ(32u, table.arraySize());
	EXPECT_EQ(std::string(100, 'd'), table.lookupCopy("copy"));

	// A key that views a value held by the table.
	table.insert("key0", "value-as-key");
	ASSERT_TRUE(table.lookup("key0", &value));
	// Brings the table to 23 entries. The next new key would reach 32 * 3 / 4 = 24 and rebuilds
	// the cells while its own bytes still lie in one of them.
	for (unsigned int i = 12; i < 23; i++) {
		table.insert(numbered("key", i), "x");
	}
	ASSERT_TRUE(table.lookup("key0", &value));
	table.insert(*value, "inserted");
	EXPECT_EQ("inserted", table.lookupCopy("value-as-key"));

}

TEST(StringKeyTableTest, InsertingAKeyThatViewsTheKeyStorage) {
	IntTable table;
	std::string original(200, 'k');
	table.insert(original, 1);
	HashedStaticString stored = IntTable::Iterator(table).getKey();
	ASSERT_EQ(table.keyStorage(), stored.data());
	// The erased bytes stay in the storage, which must grow (and move)
	// while the new copy is being made from them.
	table.erase(stored);
	table.insert(stored, 2);
	EXPECT_GT(table.keyStorageCapacity(), 240u);
	EXPECT_EQ(2, table.lookupCopy(original));
	EXPECT_EQ(original, IntTable::Iterator(table).getKey());
}

TEST(StringKeyTableTest, ErasedKeysNeverOverflowTheKeyOffset) {
	// Erased keys are not reclaimed; past 16 MiB of keys the offsets no
	// longer fit 24 bits unless the storage is rebuilt from the live keys.
	IntTable table;
	std::string keep1(255, 'A'), keep2(100, 'B');
	table.insert(keep1, 1);
	std::string base(240, 'x');
	for (unsigned int i = 0; i < 70000; i++) {
		std::string key = base + std::to_string(i);
		table.insert(key, i);
		// keep1 lies at offset 0 and would survive a rebuild that forgets to update offsets. keep2
		// is added far into the storage, so its offset has to be rewritten.
		if (i == 30000) {
			table.insert(keep2, 2);
		}
		ASSERT_TRUE(table.erase(key));
		// The loop writes about 17.2 million key bytes in all, more than 24-bit offsets can
		// address, so the limit holds only if the storage is rebuilt along the way.
		ASSERT_LT(table.keyStorageUsed(), 0xFFFFFFu);
	}
	EXPECT_EQ(2u, table.size());
	EXPECT_EQ(1, table.lookupCopy(keep1));
	EXPECT_EQ(2, table.lookupCopy(keep2));
	std::set<std::string> keys;
	for (IntTable::Iterator it(table); *it != nullptr; it.next()) {
		keys.insert(it.getKey());
	}
	EXPECT_EQ((std::set<std::string>{ keep1, keep2 }), keys);
}

// 24576 is three quarters of 32768, so the last insert of the loop asks for a larger array than is
// allowed, and the table asserts.
TEST(StringKeyTableTest, RefusesGrowthBeyondTheLargestArray) {
	EXPECT_DEATH({
		StringKeyTable<char> table;
		for (unsigned int i = 0; i < 24576; i++) {
			table.insert(numbered("k", i), 0);
		}
	}, "desiredSize <= ");
}

TEST(StringKeyTableTest, HoldsTheMostEntriesTheArrayAllows) {
	StringKeyTable<char> table;
	// One entry fewer than in the test above stays just below the threshold of 24576, so the
	// largest array still takes them all.
	for (unsigned int i = 0; i < 24575; i++) {
		table.insert(numbered("k", i), 1);
	}
	EXPECT_EQ(32768u, table.arraySize());
	EXPECT_EQ(24575u, table.size());
	EXPECT_EQ(1, table.lookupCopy("k24574"));
}

} // namespace
