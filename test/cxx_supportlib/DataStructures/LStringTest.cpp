/*
 * Checks strings made of linked parts, whose bytes lie either in a memory pool or in
 * reference-counted mbuf blocks. Each non-empty part over a block holds one reference to it, so
 * the tests watch the block's refcount as closely as the text. The fixture fills one buffer, cuts
 * strings from it at chosen boundaries and fails at teardown if a block is still in use. A test
 * must therefore call cvn_lstr_deinit() on its strings over the buffer, unless their parts were
 * moved elsewhere.
 */
#include <gtest/gtest.h>
#include <DataStructures/LString.h>

#include <cstring>
#include <string>

using namespace MemoryKit;

namespace {

class LStringTest: public ::testing::Test {
protected:
	struct mbuf_pool mbufPool;
	cvn_pool_t *pool;
	mbuf buffer;

	void SetUp() override {
		mbufPool.mbuf_block_chunk_size = 4096;
		mbuf_pool_init(&mbufPool);
		pool = cvn_create_pool(1024);
		ASSERT_NE(nullptr, pool);
		buffer = mbuf_get(&mbufPool);
		// "Content-Type" starts at offset 0, "Content-Typo" at 12 and "Basic abc" at 25. The
		// terminator is not copied, so the strings must rely on their lengths.
		const char text[] = "Content-TypeContent-Typo Basic abc";
		memcpy(buffer.start, text, sizeof(text) - 1);
	}

	void TearDown() override {
		// Gives up the fixture's own reference first. After that a nonzero count means that a test
		// left a reference behind. The pool with the string parts goes last.
		buffer = mbuf();
		EXPECT_EQ(0u, mbufPool.nactive_mbuf_blockq);
		mbuf_pool_deinit(&mbufPool);
		cvn_destroy_pool(pool);
	}

	// A string over buffer bytes, cut into the given part lengths.
	LString *makeFromBuffer(unsigned int offset, std::initializer_list<unsigned int> parts) {
		LString *str = cvn_lstr_create(pool, "", 0);
		const char *pos = buffer.start + offset;
		for (unsigned int len : parts) {
			cvn_lstr_append(str, pool, buffer, pos, len);
			pos += len;
		}
		return str;
	}

	LString *makePlain(const char *text) {
		return cvn_lstr_create(pool, StaticString(text));
	}

	static size_t partCount(const LString *str) {
		size_t n = 0;
		// An empty string still has a head, the shared emptyLStringPart, so a part without bytes
		// ends the count.
		for (const LString::Part *p = str->head; p != nullptr && p->size > 0; p = p->next) {
			n++;
		}
		return n;
	}
};

TEST_F(LStringTest, EqualityAcrossParts) {
	LString *split = makeFromBuffer(0, { 3, 5, 4 });   // Con|tent-|Type
	ASSERT_EQ(3u, partCount(split));
	EXPECT_EQ(4u, buffer.mbuf_block->refcount);        // the fixture's and one per part
	LString *whole = makePlain("Content-Type");
	LString *typo = makeFromBuffer(12, { 7, 5 });      // Content-|Typo
	EXPECT_TRUE(cvn_lstr_cmp(split, StaticString("Content-Type")));
	// The wrong texts differ in the last part, in length, and in the middle part, so a comparison
	// that stops after the first part would be caught.
	EXPECT_FALSE(cvn_lstr_cmp(split, StaticString("Content-Typo")));
	EXPECT_FALSE(cvn_lstr_cmp(split, StaticString("Content-Typ")));
	EXPECT_FALSE(cvn_lstr_cmp(split, StaticString("Contenx-Type")));
	EXPECT_TRUE(cvn_lstr_cmp(split, whole));
	EXPECT_TRUE(cvn_lstr_cmp(whole, split));
	// The boundaries do not line up: 3 and 8 on one side, 7 on the other. The comparison has to
	// advance through both lists independently.
	EXPECT_FALSE(cvn_lstr_cmp(split, typo));
	LString *differentInside = makePlain("Content_Type");
	EXPECT_FALSE(cvn_lstr_cmp(split, differentInside));
	// The plain strings hold no block reference and are left to the pool.
	cvn_lstr_deinit(split);
	cvn_lstr_deinit(typo);
}

TEST_F(LStringTest, EmptyAndNullStrings) {
	LString empty;
	cvn_lstr_init(&empty);
	EXPECT_EQ(&emptyLStringPart, empty.head);
	EXPECT_TRUE(cvn_lstr_cmp(&empty, StaticString()));
	// Null is not the empty string: it is unequal even to a string without bytes.
	EXPECT_FALSE(cvn_lstr_cmp(nullptr, StaticString()));
	EXPECT_FALSE(cvn_lstr_cmp(nullptr, StaticString("x")));
	LString other;
	cvn_lstr_init(&other);
	EXPECT_TRUE(cvn_lstr_cmp(&empty, &other));

	// Zero bytes add no part and take no reference, wherever they point.
	unsigned int refs = buffer.mbuf_block->refcount;
	cvn_lstr_append(&empty, pool, buffer, "outside", 0);
	cvn_lstr_append(&empty, pool, "plain", 0);
	EXPECT_EQ(&emptyLStringPart, empty.head);
	EXPECT_EQ(0u, empty.size);
	EXPECT_EQ(refs, buffer.mbuf_block->refcount);
}

TEST_F(LStringTest, PrefixComparison) {
	// Both sides are cut to at most n bytes and then compared in full. "Bas" thus differs from
	// "Basic " at n = 6, being shorter, while n = 0 makes any two of these strings equal.
	struct Case { const char *str; const char *other; unsigned int n; bool equal; };
	const Case cases[] = {
		{ "Basic abc", "Basic ", 6, true },
		{ "Bas", "Bas", 6, true },
		{ "Bas", "Basic ", 6, false },
		{ "Bas", "Bax", 6, false },
		{ "Basic abc", "Basic_", 6, false },
		{ "abc", "xyz", 0, true },
		{ "", "", 6, true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.str) + " / " + c.other);
		EXPECT_EQ(c.equal, cvn_lstr_cmp(makePlain(c.str), StaticString(c.other), c.n));
	}
	// The same over parts: "Basic abc" as Ba|sic| abc.
	LString *split = makeFromBuffer(25, { 2, 3, 4 });
	// Six bytes end inside the third part: 2 + 3 from the first two and one more. The wrong text
	// differs at the last byte of the second part.
	EXPECT_TRUE(cvn_lstr_cmp(split, StaticString("Basic "), 6));
	EXPECT_FALSE(cvn_lstr_cmp(split, StaticString("Basix "), 6));
	cvn_lstr_deinit(split);
}

TEST_F(LStringTest, MakeContiguous) {
	LString *one = makePlain("single");
	// A string with one part is returned as it is, without a copy, so the result may be the
	// argument itself.
	EXPECT_EQ(one, cvn_lstr_make_contiguous(one, pool));

	LString *two = makeFromBuffer(0, { 7, 5 });
	unsigned int refs = buffer.mbuf_block->refcount;
	LString *flat = cvn_lstr_make_contiguous(two, pool);
	ASSERT_NE(two, flat);
	EXPECT_EQ(1u, partCount(flat));
	// The joined bytes lie in the pool, not in a block, with a terminator that the size does not
	// count. The source keeps its parts and references.
	EXPECT_EQ(nullptr, flat->head->block);
	EXPECT_EQ(12u, flat->size);
	EXPECT_EQ(0, memcmp(flat->head->data, "Content-Type", 12));
	EXPECT_EQ('\0', flat->head->data[12]);
	EXPECT_EQ(2u, partCount(two));
	EXPECT_EQ(refs, buffer.mbuf_block->refcount);

	const LString *constTwo = two;
	EXPECT_TRUE(cvn_lstr_cmp(cvn_lstr_make_contiguous(constTwo, pool), StaticString("Content-Type")));

	LString empty;
	cvn_lstr_init(&empty);
	LString *terminated = cvn_lstr_null_terminate(&empty, pool);
	// Even without bytes the result has readable data that holds a terminator.
	EXPECT_EQ(0u, terminated->size);
	EXPECT_EQ('\0', terminated->head->data[0]);
	cvn_lstr_deinit(two);
}

TEST_F(LStringTest, MoveAndAppend) {
	LString *a = makeFromBuffer(0, { 3, 5 });
	LString *b = makeFromBuffer(8, { 4 });
	unsigned int refs = buffer.mbuf_block->refcount;

	// The source comes first and the target last. Moving a string onto itself must change nothing;
	// relinking it would make the list circular.
	cvn_lstr_move_and_append(a, pool, a);
	EXPECT_EQ(8u, a->size);

	cvn_lstr_move_and_append(b, pool, a);
	EXPECT_EQ(0u, b->size);
	EXPECT_EQ(&emptyLStringPart, b->head);
	EXPECT_TRUE(cvn_lstr_cmp(a, StaticString("Content-Type")));
	// References travel with the parts: none is added and none dropped.
	EXPECT_EQ(refs, buffer.mbuf_block->refcount);

	LString target;
	cvn_lstr_init(&target);
	LString::Part *head = a->head, *tail = a->tail;
	cvn_lstr_move_and_append(a, pool, &target);
	// An empty target takes over the source's list as it stands, without new parts.
	EXPECT_EQ(head, target.head);
	EXPECT_EQ(tail, target.tail);
	EXPECT_EQ(12u, target.size);
	EXPECT_EQ(0u, a->size);
	// `a` was emptied by the move, so deinitialising the target drops all three references,
	// leaving the fixture's.
	cvn_lstr_deinit(&target);
	EXPECT_EQ(1u, buffer.mbuf_block->refcount);
}

TEST_F(LStringTest, AppendDataCopiesWhatFits) {
	LString *str = makeFromBuffer(0, { 3, 5, 2 });   // "Content-Ty"
	char out[16];
	// Room for 4 of the 10 bytes; the rest of `out` shows what was touched.
	memset(out, '.', sizeof(out));
	char *end = appendData(out, out + 4, str);
	// The end is returned as if everything had fitted, so a result beyond the limit tells the
	// caller that the output was cut and how much room it needs. The limit of 4 falls inside the
	// second part.
	EXPECT_EQ(10, end - out);
	EXPECT_EQ(0, memcmp(out + 4, "......", 6));
	EXPECT_EQ(0, memcmp(out, "Cont", 4));

	char big[16];
	EXPECT_EQ(big + 10, appendData(big, big + sizeof(big), str));
	EXPECT_EQ(0, memcmp(big, "Content-Ty", 10));
	cvn_lstr_deinit(str);
}

TEST_F(LStringTest, DeinitDropsEveryBlockReference) {
	mbuf second = mbuf_get(&mbufPool);
	memcpy(second.start, "xyz", 3);
	LString *str = makeFromBuffer(0, { 3, 5 });
	cvn_lstr_append(str, pool, "plain", 5);
	cvn_lstr_append(str, pool, second, second.start, 3);
	// The fixture's reference plus two parts. The plain part in the middle has no block, and
	// deinitialising must step over it to reach the second block.
	EXPECT_EQ(3u, buffer.mbuf_block->refcount);
	EXPECT_EQ(2u, second.mbuf_block->refcount);

	cvn_lstr_deinit(str);
	EXPECT_EQ(1u, buffer.mbuf_block->refcount);
	EXPECT_EQ(1u, second.mbuf_block->refcount);
	EXPECT_EQ(0u, str->size);
	EXPECT_EQ(&emptyLStringPart, str->head);
	EXPECT_EQ(&emptyLStringPart, str->tail);
}

typedef LStringTest LStringDeathTest;

TEST_F(LStringDeathTest, AppendingBytesOutsideTheSliceIsAnAssertion) {
	::testing::FLAGS_gtest_death_test_style = "threadsafe";
	// The slice covers 10 bytes in the middle of the block. Both refused ranges stay within the
	// block and leave the slice by one byte: one before its start, and 5 + 6 = 11 past its end.
	// The check is thus against the slice, not the block.
	mbuf slice(buffer, 10, 10);
	LString *str = cvn_lstr_create(pool, "", 0);
	EXPECT_DEATH(cvn_lstr_append(str, pool, slice, slice.start - 1, 2), "data >= buffer.start");
	EXPECT_DEATH(cvn_lstr_append(str, pool, slice, slice.start + 5, 6), "data \\+ size <= buffer.end");
}

} // namespace
