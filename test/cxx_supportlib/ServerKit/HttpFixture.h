// Memory for the HTTP layer's tests: a region pool and an mbuf pool whose
// block count shows whether every block reference was dropped again.
#ifndef _CORVANE_TEST_SERVER_KIT_HTTP_FIXTURE_H_
#define _CORVANE_TEST_SERVER_KIT_HTTP_FIXTURE_H_

#include <string>
#include <vector>
#include <DataStructures/LString.h>
#include <MemoryKit/mbuf.h>
#include <MemoryKit/palloc.h>

class HttpFixture {
public:
	MemoryKit::mbuf_pool mbufPool;
	cvn_pool_t *pool;

	HttpFixture();
	~HttpFixture();

	// A buffer in its own block holding a copy of `data` (not empty).
	MemoryKit::mbuf buffer(const std::string &data);
	// `data` cut into pieces of `pieceSize` bytes (the last may be shorter).
	std::vector<MemoryKit::mbuf> pieces(const std::string &data, size_t pieceSize);
	// A linked string over `data` with a part boundary at each offset in
	// `splits` (ascending); the parts refer to `data`.
	LString *lstring(const std::string &data, const std::vector<size_t> &splits);
	// Blocks still referenced.
	unsigned int activeBlocks() const {
		return mbufPool.nactive_mbuf_blockq;
	}
};

std::string lstringToString(const LString *str);

#endif
