// Parsed HTTP headers and the small hash table that indexes them.
//
// A `Header` lives in the region pool of the message it belongs to and is
// never freed on its own; its strings point into received mbuf blocks (with
// a block reference) or into pool memory. A `HeaderTable` indexes the
// headers of one message by their lower-cased name: open addressing with
// linear probing, a load of at most three quarters, backward-shift erasure.
// The table owns its cell array, not the headers; a name that arrives twice
// is stored once, with the values joined.
//
// Owned by a request (or an application response) and used only on the
// event-loop thread of that message; nothing is locked.
#ifndef _CORVANE_SERVER_KIT_HEADER_TABLE_H_
#define _CORVANE_SERVER_KIT_HEADER_TABLE_H_

#include <boost/cstdint.hpp>
#include <StaticString.h>
#include <DataStructures/HashedStaticString.h>
#include <DataStructures/LString.h>
#include <MemoryKit/palloc.h>
#include <MemoryKit/Prefetch.h>

namespace ServerKit {

struct Header {
	// Lower-cased for lookups, except that the head parsers keep a name
	// beginning with "!" as received.
	LString key;
	// The name as received (or as given to `insert`).
	LString origKey;
	LString val;
	// Jenkins hash of `key`, equal to HashedStaticString's of the same bytes.
	boost::uint32_t hash;
};

class HeaderTable {
public:
	struct Cell {
		Header *header;  // NULL: empty
	};

	// Keys must be shorter than this; longer ones are caller errors.
	static const unsigned int MAX_KEY_LENGTH = 65535;
	// The cell count has 16 bits: the table never grows beyond this, so it
	// holds at most MAX_POPULATION headers. Inserting more is a caller
	// error; the head parsers bound the header count far below it.
	static const unsigned int MAX_ARRAY_SIZE = 32768;
	static const unsigned int MAX_POPULATION = MAX_ARRAY_SIZE * 3 / 4 - 1;
	// The cell count that a table without cells gets at its first insertion.
	static const unsigned int DEFAULT_SIZE = 64;

	template<typename CellType, typename TableType>
	class BasicIterator {
	private:
		TableType *table;
		CellType *cell;

		CellType *advanceFrom(CellType *from) {
			CellType *end = table->m_cells + table->m_arraySize;
			while (from < end && cellIsEmpty(from)) {
				from++;
			}
			return from < end ? from : NULL;
		}

	public:
		explicit BasicIterator(TableType &t)
			: table(&t),
			  cell(t.m_cells == NULL ? NULL : advanceFrom(t.m_cells))
			{ }

		// The current cell, NULL at the end.
		CellType *current() const {
			return cell;
		}

		// Moves to the next occupied cell and returns it; NULL at the end,
		// where the iterator then stays.
		CellType *next() {
			if (cell != NULL) {
				cell = advanceFrom(cell + 1);
			}
			return cell;
		}

		CellType *operator->() const {
			return cell;
		}
	};

	typedef BasicIterator<Cell, HeaderTable> Iterator;
	typedef BasicIterator<const Cell, const HeaderTable> ConstIterator;

	// `initialSize`: 0 or a power of two (assertion).
	explicit HeaderTable(unsigned int initialSize = 16);
	~HeaderTable();

	HeaderTable(const HeaderTable &) = delete;
	HeaderTable &operator=(const HeaderTable &) = delete;

	// Replaces the cell array with `initialSize` empty cells (0 or a power of
	// two); the headers it held are forgotten, not released.
	void init(unsigned int initialSize);

	static bool cellIsEmpty(const Cell *cell) {
		return cell->header == NULL;
	}

	// Stores a completed header (non-empty key shorter than MAX_KEY_LENGTH,
	// `hash` set) or merges its value into the stored header of the same
	// key; then releases the new header's key strings. Either way the table
	// has taken `header` over and the caller's pointer is set to NULL.
	void insert(Header **header, cvn_pool_t *pool);
	// Builds a header in the pool: `key` is a lower-cased copy of `name`,
	// `origKey` and `val` refer to the caller's bytes, which must live as
	// long as the table uses them. Returns the new header, or NULL when the
	// value was merged into an existing one.
	Header *insert(cvn_pool_t *pool, const StaticString &name, const StaticString &value);

	// The cell or value of the header with that key (non-empty, shorter
	// than MAX_KEY_LENGTH); NULL when there is none.
	Cell *lookupCell(const HashedStaticString &key);
	const Cell *lookupCell(const HashedStaticString &key) const;
	const LString *lookup(const HashedStaticString &key) const;
	LString *lookup(const HashedStaticString &key);

	// Removes a header and releases its strings.
	void erase(const HashedStaticString &key);
	// `cell` must be an occupied cell of this table (assertions).
	void erase(Cell *cell);

	// Empties the cells, keeping their array. Releases nothing: the owner
	// releases the headers' strings first (see releaseHeaders).
	void clear();

	unsigned int size() const {
		return m_population;
	}

	unsigned int arraySize() const {
		return m_arraySize;
	}

	// Asks the CPU for the cells ahead of a lookup (MemoryKit/Prefetch.h).
	void prefetchCells() const {
		MemoryKit::prefetchForWriting(m_cells, m_arraySize * sizeof(Cell));
	}

	// Drops the block references of a header's three strings.
	static void releaseHeader(Header *header);

private:
	Cell *m_cells;
	boost::uint16_t m_arraySize;
	boost::uint16_t m_population;

	template<typename, typename> friend class BasicIterator;

	unsigned int homeCell(boost::uint32_t hash) const {
		return hash & (m_arraySize - 1);
	}

	bool shouldRepopulateOnInsert() const;
	void repopulate(unsigned int desiredSize);
	static void mergeInto(Header *stored, Header *addition, cvn_pool_t *pool);
};

// Releases the strings of every header in the table (dropping their block
// references) and empties it: what the owner of a message does before
// reusing the table for the next one.
void releaseHeaders(HeaderTable &table);

} // namespace ServerKit

#endif
