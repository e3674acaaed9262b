/*
 * Checks reference-counted buffers carved from a pool of fixed-size chunks. An mbuf handle points
 * at a range of bytes and shares ownership of the mbuf_block behind it; when the last handle goes,
 * a pooled block moves to the pool's free list and an oversized one is released outright. The
 * tests watch refcount and the pool's active and free counters as handles are copied, sliced,
 * moved and destroyed.
 */
#include <gtest/gtest.h>
#include <MemoryKit/mbuf.h>

#include <cstring>
#include <sstream>
#include <vector>

using namespace MemoryKit;

namespace {

class MbufTest: public ::testing::Test {
protected:
	struct mbuf_pool pool;

	void SetUp() override {
		::testing::FLAGS_gtest_death_test_style = "threadsafe";
		// The chunk size is an input and has to be set before the pool is initialised. With 4096,
		// 48 bytes go to the block header and 4048 remain for data.
		pool.mbuf_block_chunk_size = 4096;
		mbuf_pool_init(&pool);
	}

	void TearDown() override {
		// Handles local to a test body are gone by now, so a block still counted as active means
		// that a reference leaked.
		EXPECT_EQ(0u, pool.nactive_mbuf_blockq);
		mbuf_pool_deinit(&pool);
	}
};

TEST_F(MbufTest, PooledBlocksHoldTheChunkMinusTheHeader) {
	EXPECT_EQ(4048u, mbuf_pool_data_size(&pool));
	mbuf buffer = mbuf_get(&pool);
	ASSERT_NE(nullptr, buffer.mbuf_block);
	EXPECT_EQ(4048u, buffer.size());
	EXPECT_EQ(1u, buffer.mbuf_block->refcount);
	EXPECT_EQ(0u, buffer.mbuf_block->offset);
	// The header sits right behind the data, at the end of the chunk.
	EXPECT_EQ(reinterpret_cast<char *>(buffer.mbuf_block), buffer.end);
	EXPECT_EQ(1u, pool.nactive_mbuf_blockq);
	// Writes every byte up to the header; a size that was too large would overwrite the block
	// record that the destructor of buffer needs.
	memset(buffer.start, 'x', buffer.size());
}

TEST_F(MbufTest, ReturnedBlocksAreHandedOutLastInFirstOut) {
	struct mbuf_block *first, *second;
	{
		// Locals are destroyed in reverse order, so b's block is released first and a's last. The
		// free list then has a's block at its head, which is why c below receives first.
		mbuf a = mbuf_get(&pool);
		mbuf b = mbuf_get(&pool);
		first = a.mbuf_block;
		second = b.mbuf_block;
	}
	// b went last, so it comes first.
	EXPECT_EQ(2u, pool.nfree_mbuf_blockq);
	EXPECT_EQ(0u, pool.nactive_mbuf_blockq);
	mbuf c = mbuf_get(&pool);
	EXPECT_EQ(first, c.mbuf_block);
	mbuf d = mbuf_get(&pool);
	EXPECT_EQ(second, d.mbuf_block);
	EXPECT_EQ(0u, pool.nfree_mbuf_blockq);
}

TEST_F(MbufTest, SlicesAreClampedIntoTheirSourceAndShareItsBlock) {
	mbuf block = mbuf_get(&pool);
	mbuf source(block, 100, 100);
	struct mbuf_block *b = block.mbuf_block;
	ASSERT_EQ(2u, b->refcount);

	struct Case { unsigned int offset, length; size_t expectedOffset, expectedSize; };
	// The source is 100 bytes long, so offset 10 leaves at most 90. The huge values guard against
	// 32-bit wraparound: 99 + 0xfffffff0 wraps to 83, which would look like an end inside the
	// source, yet the right answer is the single byte left after offset 99.
	const Case cases[] = {
		{ 10, 1000, 10, 90 },
		{ 10, 20, 10, 20 },
		{ 200, 5, 100, 0 },
		{ 0, 0xffffffffu, 0, 100 },
		{ 0xffffffffu, 0xffffffffu, 100, 0 },
		{ 99, 0xfffffff0u, 99, 1 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.offset);
		mbuf slice(source, c.offset, c.length);
		EXPECT_EQ(b, slice.mbuf_block);
		EXPECT_EQ(source.start + c.expectedOffset, slice.start);
		EXPECT_EQ(c.expectedSize, slice.size());
		EXPECT_EQ(3u, b->refcount);
	}

	// Even an empty slice keeps a reference to the block, so the count rises to 3.
	mbuf tail(source, 200);
	EXPECT_TRUE(tail.empty());
	EXPECT_EQ(b, tail.mbuf_block);
	EXPECT_EQ(3u, b->refcount);

	// Offsets here count from the start of the block, not from source: 4048 - 4000 leaves 48 of
	// the 100 bytes asked for.
	mbuf subset = mbuf_block_subset(b, 4000, 100);
	EXPECT_EQ(b->start + 4000, subset.start);
	EXPECT_EQ(48u, subset.size());
	EXPECT_EQ(4u, b->refcount);
}

TEST_F(MbufTest, CopiesMovesAndAssignmentsKeepCountsRight) {
	mbuf a = mbuf_get(&pool);
	struct mbuf_block *b = a.mbuf_block;
	{
		mbuf copy(a);
		EXPECT_EQ(2u, b->refcount);
		mbuf moved(std::move(copy));
		EXPECT_EQ(2u, b->refcount);
		EXPECT_EQ(nullptr, copy.mbuf_block);
		EXPECT_TRUE(copy.empty());

		mbuf assigned;
		assigned = moved;
		EXPECT_EQ(3u, b->refcount);
		assigned = assigned;
		EXPECT_EQ(3u, b->refcount);
		// Same block on both sides.
		assigned = mbuf(a, 5);
		// The temporary raised the count to 4, and giving up the old reference of assigned brought
		// it back to 3. Replacing a handle by another on the same block must neither leak nor free
		// it.
		EXPECT_EQ(3u, b->refcount);
		EXPECT_EQ(a.start + 5, assigned.start);
		moved = mbuf();
		EXPECT_EQ(2u, b->refcount);
	}
	EXPECT_EQ(1u, b->refcount);

	mbuf other = mbuf_get(&pool);
	struct mbuf_block *ob = other.mbuf_block;
	// The block that a held loses its last reference here and goes to the free list, while the
	// moved block keeps a count of 1.
	a = std::move(other);
	EXPECT_EQ(ob, a.mbuf_block);
	EXPECT_EQ(1u, ob->refcount);
	EXPECT_EQ(1u, pool.nfree_mbuf_blockq);
}

TEST_F(MbufTest, ViewsWithoutABlockTouchNoPool) {
	const char text[] = "hello world";
	mbuf view(text, 5);
	EXPECT_EQ(nullptr, view.mbuf_block);
	EXPECT_EQ(5u, view.size());
	mbuf copy(view, 1);
	EXPECT_EQ(text + 1, copy.start);
	EXPECT_EQ(4u, copy.size());
	mbuf assigned;
	assigned = copy;
	EXPECT_EQ(copy.start, assigned.start);
	EXPECT_EQ(0u, pool.nactive_mbuf_blockq);
	mbuf empty;
	mbuf emptySlice(empty, 3, 3);
	EXPECT_TRUE(emptySlice.empty());
}

TEST_F(MbufTest, StandaloneBlocksForOversizedBuffers) {
	// These sizes exceed the 4048 bytes of a pooled block, so each gets a block of its own, marked
	// by a non-zero offset. 4049 and 10001 are not multiples of 8, so the header needs padding
	// before it to stay aligned.
	for (size_t size : { size_t(4048 + 8), size_t(4049), size_t(10001) }) {
		SCOPED_TRACE(size);
		mbuf buffer = mbuf_get_with_size(&pool, size);
		ASSERT_NE(nullptr, buffer.mbuf_block);
		EXPECT_EQ(size, buffer.size());
		EXPECT_NE(0u, buffer.mbuf_block->offset);
		EXPECT_EQ(0u, buffer.mbuf_block->offset % 8);
		EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer.mbuf_block) % 8);
		EXPECT_EQ(1u, pool.nactive_mbuf_blockq);
		memset(buffer.start, 'y', buffer.size());
	}
	// Each was released at once; the free list never saw them.
	EXPECT_EQ(0u, pool.nfree_mbuf_blockq);

	mbuf small = mbuf_get_with_size(&pool, 10);
	EXPECT_EQ(0u, small.mbuf_block->offset);
	EXPECT_EQ(10u, small.size());
}

TEST_F(MbufTest, CompactionReleasesTheFreeList) {
	mbuf kept = mbuf_get(&pool);
	{
		std::vector<mbuf> buffers;
		for (int i = 0; i < 3; i++) {
			buffers.push_back(mbuf_get(&pool));
		}
	}
	EXPECT_EQ(3u, pool.nfree_mbuf_blockq);
	EXPECT_EQ(3u, mbuf_pool_compact(&pool));
	EXPECT_EQ(0u, pool.nfree_mbuf_blockq);
	EXPECT_TRUE(STAILQ_EMPTY(&pool.free_mbuf_blockq));
	EXPECT_EQ(0u, mbuf_pool_compact(&pool));
	// A block in use must survive compaction with its memory still writable.
	memset(kept.start, 'z', kept.size());
	EXPECT_EQ(1u, pool.nactive_mbuf_blockq);
}

TEST_F(MbufTest, DebugText) {
	mbuf buffer = mbuf_get_with_size(&pool, 3);
	struct mbuf_block *b = buffer.mbuf_block;
	b->end = b->start + 3;
	memcpy(b->start, "a\"\n", 3);
	std::ostringstream expected;
	expected << "mbuf_block: " << static_cast<void *>(b)
		<< "\nmbuf_block.magic: 3735928559"
		<< "\nmbuf_block.next: " << static_cast<void *>(nullptr)
		<< "\nmbuf_block.start: " << static_cast<void *>(b->start)
		<< "\nmbuf_block.end: " << static_cast<void *>(b->end)
		<< "\nmbuf_block.contents: \"a\"\\n\""
		<< "\nmbuf_block.refcount: 1"
		<< "\nmbuf_block.offset: 0"
		<< "\nmbuf_block.pool: " << static_cast<void *>(&pool)
		<< "\nmbuf_block.pool.nfree_mbuf_blockq: 0"
		<< "\nmbuf_block.pool.nactive_mbuf_blockq: 1"
		<< "\nmbuf_block.pool.mbuf_block_chunk_size: 4096"
		<< "\nmbuf_block.pool.mbuf_block_offset: 4048\n";
	std::ostringstream actual;
	mbuf_block_print(b, actual);
	EXPECT_EQ(expected.str(), actual.str());
	// Puts the end back at the header, where a pooled block has it, before the destructor of
	// buffer returns the block to the pool.
	b->end = reinterpret_cast<char *>(b);
}

// The alias reuses the fixture under a suite name ending in DeathTest, which googletest runs ahead
// of other suites.
typedef MbufTest MbufDeathTest;

TEST_F(MbufDeathTest, BrokenInvariantsAreBugReportsWithTheBlockText) {
	EXPECT_DEATH({
		mbuf buffer = mbuf_get(&pool);
		buffer.mbuf_block->refcount = 0;
		mbuf_block_ref(buffer.mbuf_block);
	}, "\\[BUG\\] Assertion failed: mbuf_block->refcount > 0\n"
		"mbuf_block: 0x[0-9a-f]+\nmbuf_block.magic: 3735928559\n.*"
		"mbuf_block.refcount: 0\n");

	EXPECT_DEATH({
		mbuf buffer = mbuf_get(&pool);
		buffer.mbuf_block->magic = 1;
		mbuf_block_ref(buffer.mbuf_block);
	}, "\\[BUG\\] Assertion failed: mbuf_block->magic == MBUF_BLOCK_MAGIC\n"
		"mbuf_block: 0x[0-9a-f]+\nmbuf_block.magic: 1\n");

	// Two blocks are needed: b is caught by its link to a, and a block alone on the free list
	// would have a null link.
	EXPECT_DEATH({
		struct mbuf_block *a = mbuf_block_get(&pool);
		struct mbuf_block *b = mbuf_block_get(&pool);
		mbuf_block_unref(a);
		mbuf_block_unref(b);
		// b now heads the free list and links to a.
		mbuf_block_unref(b);
	}, "\\[BUG\\] Assertion failed: STAILQ_NEXT\\(mbuf_block, next\\) == NULL\n");

	// Two handles share the block, so assigning one to the other expects a count of at least 2;
	// the forced 1 breaks that.
	EXPECT_DEATH({
		mbuf a = mbuf_get(&pool);
		mbuf b(a);
		a.mbuf_block->refcount = 1;
		a = b;
	}, "\\[BUG\\] Assertion failed: mbuf_block->refcount >= 2\n");
}

} // namespace
