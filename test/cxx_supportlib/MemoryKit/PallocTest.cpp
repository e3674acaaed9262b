/*
 * Checks a pool allocator that serves small requests from a chain of blocks and passes larger ones
 * to separate allocations kept on a list. The tests read the pool's own fields to see which way a
 * request went, when a block was added and what a reset rewinds. Memory is given back by
 * destroying or resetting the pool, or early for a single large allocation.
 */
#include <gtest/gtest.h>
#include <MemoryKit/palloc.h>

#include <cstdint>
#include <cstring>

namespace {

class PallocTest: public ::testing::Test {
protected:
	cvn_pool_t *pool = nullptr;

	// Overwrites the member without freeing an earlier pool, so a test that calls this twice must
	// destroy the first one in between.
	void create(size_t size) {
		pool = cvn_create_pool(size);
		ASSERT_NE(nullptr, pool);
	}

	void TearDown() override {
		if (pool != nullptr) {
			cvn_destroy_pool(pool);
		}
	}

	// The pool record sits at the start of its first block, so the block spans from pool up to,
	// but not including, block_end.
	bool inFirstBlock(const void *p) const {
		const unsigned char *c = static_cast<const unsigned char *>(p);
		return c >= reinterpret_cast<const unsigned char *>(pool) && c < pool->block.block_end;
	}

	size_t blockCount() const {
		size_t n = 0;
		for (const cvn_pool_block_t *b = &pool->block; b != nullptr; b = b->next_block) {
			n++;
		}
		return n;
	}
};

TEST_F(PallocTest, SmallLimitBoundary) {
	struct Case { size_t poolSize; size_t expectedLimit; };
	// The limit is the smaller of 4095 and the room left after the pool record. It is inclusive:
	// with a pool of 16384 bytes, 4095 bytes come from the block and 4096 become a large
	// allocation.
	const Case cases[] = {
		{ 16384, 4095 },
		{ 1024, 1024 - sizeof(cvn_pool_t) },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.poolSize);
		create(c.poolSize);
		EXPECT_EQ(c.expectedLimit, pool->small_limit);

		void *small = cvn_palloc(pool, c.expectedLimit);
		ASSERT_NE(nullptr, small);
		EXPECT_TRUE(inFirstBlock(small));
		EXPECT_EQ(nullptr, pool->large_list);

		void *large = cvn_palloc(pool, c.expectedLimit + 1);
		ASSERT_NE(nullptr, large);
		ASSERT_NE(nullptr, pool->large_list);
		EXPECT_EQ(large, pool->large_list->allocation);
		memset(large, 'x', c.expectedLimit + 1);

		cvn_destroy_pool(pool);
		// Without this, TearDown would destroy the last pool a second time.
		pool = nullptr;
	}
}

TEST_F(PallocTest, AlignmentAndPacking) {
	create(1024);
	EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pool) % 16);
	char *a = static_cast<char *>(cvn_pnalloc(pool, 3));
	char *b = static_cast<char *>(cvn_pnalloc(pool, 5));
	EXPECT_EQ(a + 3, b);

	// The odd sizes leave the next free byte unaligned, so the following request has to round up
	// to a multiple of 8.
	for (size_t size : { 1, 3, 8, 13, 1 }) {
		void *p = cvn_palloc(pool, size);
		ASSERT_NE(nullptr, p);
		EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8) << size;
	}

	unsigned char *zeroed = static_cast<unsigned char *>(cvn_pcalloc(pool, 40));
	for (int i = 0; i < 40; i++) {
		ASSERT_EQ(0, zeroed[i]);
	}

	// An explicit alignment sends the request to the large list, although 100 bytes would count as
	// small.
	void *aligned = cvn_pmemalign(pool, 100, 64);
	ASSERT_NE(nullptr, aligned);
	EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(aligned) % 64);
	EXPECT_EQ(aligned, pool->large_list->allocation);
}

TEST_F(PallocTest, GrowsByBlocksAndSkipsBlocksThatKeepFailing) {
	create(1024);
	// Fill the first block so that nothing of 512 bytes fits any more.
	ASSERT_NE(nullptr, cvn_palloc(pool, 600));
	// A 1024-byte block has room for one request of 512 bytes plus its record, but not for two.
	// The 8 requests therefore add 8 blocks, 9 with the first.
	for (int i = 0; i < 8; i++) {
		void *p = cvn_palloc(pool, 512);
		ASSERT_NE(nullptr, p);
		memset(p, 'y', 512);
	}
	EXPECT_EQ(9u, blockCount());
	// The first block was passed by every addition; after six it is skipped.
	EXPECT_NE(&pool->block, pool->current_block);
	EXPECT_GE(pool->block.failed_count, 6u);

	// Later blocks start after their block record, aligned to 8.
	const cvn_pool_block_t *second = pool->block.next_block;
	EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(second) % 16);
	EXPECT_EQ(reinterpret_cast<const unsigned char *>(second) + 1024, second->block_end);
}

TEST_F(PallocTest, PfreeReleasesALargeAllocationOnce) {
	create(1024);
	void *large1 = cvn_palloc(pool, 2000);
	void *large2 = cvn_palloc(pool, 3000);
	void *small = cvn_palloc(pool, 16);
	ASSERT_NE(nullptr, large1);
	ASSERT_NE(nullptr, large2);

	EXPECT_TRUE(cvn_pfree(pool, large1));
	// The first call took the entry off the large list, so the same address is no longer found.
	// Small allocations are not on that list and cannot be freed singly.
	EXPECT_FALSE(cvn_pfree(pool, large1));
	EXPECT_FALSE(cvn_pfree(pool, small));
	EXPECT_FALSE(cvn_pfree(pool, nullptr));
	EXPECT_EQ(large2, pool->large_list->allocation);
	EXPECT_EQ(nullptr, pool->large_list->next);
	EXPECT_TRUE(cvn_pfree(pool, large2));
	EXPECT_EQ(nullptr, pool->large_list);
}

TEST_F(PallocTest, ResetOfAPoolThatNeverGrew) {
	create(16384);
	void *first = cvn_palloc(pool, 100);
	ASSERT_NE(nullptr, cvn_palloc(pool, 1000));
	ASSERT_NE(nullptr, cvn_palloc(pool, 5000));

	// The 100 and 1000 bytes fit in the first block and the 5000 went to the large list, so no
	// block was added and the result is true. The next request gets the same address as before.
	EXPECT_TRUE(cvn_reset_pool(pool, 16384));
	EXPECT_EQ(nullptr, pool->large_list);
	EXPECT_EQ(first, cvn_palloc(pool, 100));
}

TEST_F(PallocTest, ResetOfAPoolThatGrewRewindsEveryBlock) {
	create(1024);
	for (int i = 0; i < 10; i++) {
		ASSERT_NE(nullptr, cvn_palloc(pool, 700));
	}
	ASSERT_NE(nullptr, cvn_palloc(pool, 5000));
	size_t blocks = blockCount();
	ASSERT_GT(blocks, 1u);

	// False here does not mean that nothing happened: the added blocks are kept, but every block
	// is rewound and the large allocations are dropped.
	EXPECT_FALSE(cvn_reset_pool(pool, 1024));
	EXPECT_EQ(blocks, blockCount());
	EXPECT_EQ(&pool->block, pool->current_block);
	EXPECT_EQ(nullptr, pool->large_list);
	EXPECT_EQ(reinterpret_cast<unsigned char *>(pool) + sizeof(cvn_pool_t), pool->block.alloc_ptr);
	for (cvn_pool_block_t *b = pool->block.next_block; b != nullptr; b = b->next_block) {
		EXPECT_EQ(0u, b->failed_count);
		// Adding 7 and clearing the low three bits rounds up to a multiple of 8: 41 becomes 48,
		// and 48 stays 48.
		uintptr_t areaStart = (reinterpret_cast<uintptr_t>(b) + sizeof(cvn_pool_block_t) + 7) & ~uintptr_t(7);
		EXPECT_EQ(areaStart, reinterpret_cast<uintptr_t>(b->alloc_ptr));
	}
	// Rewound blocks are used again before any new one is added.
	for (int i = 0; i < 10; i++) {
		ASSERT_NE(nullptr, cvn_palloc(pool, 700));
	}
	EXPECT_EQ(blocks, blockCount());
}

TEST_F(PallocTest, Pstrdup) {
	create(1024);
	StaticString copy = cvn_pstrdup(pool, StaticString("hello", 5));
	EXPECT_EQ("hello", copy);
	// The terminator lies one past the counted size, so the copy can be used as a C string. An
	// empty string also takes a byte from the pool for it.
	EXPECT_EQ('\0', copy.data()[5]);

	StaticString empty = cvn_pstrdup(pool, StaticString());
	EXPECT_EQ(0u, empty.size());
	EXPECT_EQ('\0', empty.data()[0]);
	EXPECT_TRUE(inFirstBlock(empty.data()));
}

} // namespace
