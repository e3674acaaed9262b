/*
 * Sets up and tears down the two pools the HTTP tests allocate from, and turns strings into their
 * input: single buffers, cut-up input and linked strings with chosen part boundaries.
 */
#include "HttpFixture.h"
#include <cstring>

HttpFixture::HttpFixture() {
	mbufPool = MemoryKit::mbuf_pool();
	mbufPool.mbuf_block_chunk_size = 4096;
	MemoryKit::mbuf_pool_init(&mbufPool);
	pool = cvn_create_pool(16384);
}

HttpFixture::~HttpFixture() {
	cvn_destroy_pool(pool);
	MemoryKit::mbuf_pool_deinit(&mbufPool);
}

MemoryKit::mbuf
HttpFixture::buffer(const std::string &data) {
	MemoryKit::mbuf result = MemoryKit::mbuf_get_with_size(&mbufPool, data.size());
	std::memcpy(result.start, data.data(), data.size());
	return result;
}

std::vector<MemoryKit::mbuf>
HttpFixture::pieces(const std::string &data, size_t pieceSize) {
	std::vector<MemoryKit::mbuf> result;
	// Five bytes in pieces of 2 give 2, 2 and 1; empty data gives no pieces. pieceSize must not be
	// 0, or i never advances.
	for (size_t i = 0; i < data.size(); i += pieceSize) {
		result.push_back(buffer(data.substr(i, pieceSize)));
	}
	return result;
}

LString *
HttpFixture::lstring(const std::string &data, const std::vector<size_t> &splits) {
	LString *str = static_cast<LString *>(cvn_palloc(pool, sizeof(LString)));
	cvn_lstr_init(str);
	size_t start = 0;
	// With "hello" and a split at 2 the parts are "he" and, from the append after the loop, "llo".
	for (size_t split: splits) {
		cvn_lstr_append(str, pool, data.data() + start, split - start);
		start = split;
	}
	cvn_lstr_append(str, pool, data.data() + start, data.size() - start);
	return str;
}

std::string
lstringToString(const LString *str) {
	std::string result;
	for (const LString::Part *part = str->head; part != NULL; part = part->next) {
		result.append(part->data, part->size);
	}
	return result;
}
