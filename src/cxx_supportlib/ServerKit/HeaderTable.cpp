/*
 * Finds, joins and removes headers by hash and key. Inserting and looking up walk the same probe
 * path: start at the home cell, step forward with wrap-around, stop at a match or at the first
 * empty cell. That stop is correct only because growing keeps some cells empty and erasing closes
 * the gap it makes. Cells hold pointers, so growing or erasing moves cells but never a `Header`.
 * `releaseHeaders` drops the strings' references before `clear` forgets the pointers.
 */
#include <ServerKit/HeaderTable.h>
#include <ServerKit/HttpHeaderNames.h>
#include <StrIntTools/StrIntUtils.h>
#include <cassert>
#include <cstring>

namespace ServerKit {

HeaderTable::HeaderTable(unsigned int initialSize)
	: m_cells(NULL),
	  m_arraySize(0),
	  m_population(0)
{
	init(initialSize);
}

HeaderTable::~HeaderTable() {
	delete[] m_cells;
}

void
HeaderTable::init(unsigned int initialSize) {
	// Zero passes this check too and leaves the table without cells until the first insertion.
	assert((initialSize & (initialSize - 1)) == 0);
	assert(initialSize <= MAX_ARRAY_SIZE);
	delete[] m_cells;
	// Cleared before allocating, so that a throwing `new` leaves no pointer to the deleted array.
	m_cells = NULL;
	if (initialSize > 0) {
		m_cells = new Cell[initialSize]();
	}
	m_arraySize = initialSize;
	m_population = 0;
}

// Tells whether one more header would bring the load to three quarters. With 16 cells, 11 headers
// are the most: for a twelfth, 12 * 4 >= 16 * 3 holds and the table grows first. The cells left
// empty are what ends each probe loop.
bool
HeaderTable::shouldRepopulateOnInsert() const {
	return (m_population + 1u) * 4u >= m_arraySize * 3u;
}

// Rehashes into a new array, because the home cell depends on the array size. Stored keys are
// already distinct, so an empty cell is enough and no keys are compared. Also serves a table
// without cells, where the loop has nothing to move. Cell pointers and iterators obtained earlier
// become invalid.
void
HeaderTable::repopulate(unsigned int desiredSize) {
	assert((desiredSize & (desiredSize - 1)) == 0);
	assert(m_population * 4u <= desiredSize * 3u);
	// Past this the 16-bit cell count cannot grow: callers bound the number
	// of names they insert (the head parsers do so for network input).
	assert(desiredSize <= MAX_ARRAY_SIZE);

	Cell *oldCells = m_cells;
	unsigned int oldSize = m_arraySize;
	m_cells = new Cell[desiredSize]();
	m_arraySize = desiredSize;
	for (unsigned int i = 0; i < oldSize; i++) {
		if (!cellIsEmpty(&oldCells[i])) {
			unsigned int j = homeCell(oldCells[i].header->hash);
			while (!cellIsEmpty(&m_cells[j])) {
				j = (j + 1) & (m_arraySize - 1);
			}
			m_cells[j] = oldCells[i];
		}
	}
	delete[] oldCells;
}

static bool
keyIs(const Header *header, const HashedStaticString &name) {
	return header->hash == name.hash() && cvn_lstr_cmp(&header->key, name);
}

// Joins a repeated header to the stored one: "a" then "b" gives "a,b", or "a;b" for cookies.
// Set-Cookie values get a newline because they may themselves contain commas. The addition's value
// is moved over, so just its two key strings are released here.
void
HeaderTable::mergeInto(Header *stored, Header *addition, cvn_pool_t *pool) {
	const char *separator;
	if (keyIs(addition, HTTP_COOKIE)) {
		separator = ";";
	} else if (keyIs(addition, HTTP_SET_COOKIE)) {
		separator = "\n";
	} else {
		separator = ",";
	}
	cvn_lstr_append(&stored->val, pool, separator, 1);
	cvn_lstr_move_and_append(&addition->val, pool, &stored->val);
	cvn_lstr_deinit(&addition->key);
	cvn_lstr_deinit(&addition->origKey);
}

void
HeaderTable::releaseHeader(Header *header) {
	cvn_lstr_deinit(&header->key);
	cvn_lstr_deinit(&header->origKey);
	cvn_lstr_deinit(&header->val);
}

void
HeaderTable::insert(Header **header, cvn_pool_t *pool) {
	Header *h = *header;
	assert(h->key.size > 0);
	assert(h->key.size < MAX_KEY_LENGTH);
	*header = NULL;

	if (m_cells == NULL) {
		repopulate(DEFAULT_SIZE);
	}
	while (true) {
		unsigned int i = homeCell(h->hash);
		while (!cellIsEmpty(&m_cells[i])) {
			Header *stored = m_cells[i].header;
			if (stored->hash == h->hash && cvn_lstr_cmp(&stored->key, &h->key)) {
				mergeInto(stored, h, pool);
				return;
			}
			i = (i + 1) & (m_arraySize - 1);
		}
		// Checked only once the key is known to be new, so merging never grows the table. After
		// growing, the search starts again because the empty cell found belongs to the old array.
		if (shouldRepopulateOnInsert()) {
			repopulate(m_arraySize * 2u);
			continue;
		}
		m_cells[i].header = h;
		m_population++;
		return;
	}
}

Header *
HeaderTable::insert(cvn_pool_t *pool, const StaticString &name, const StaticString &value) {
	char *key = static_cast<char *>(cvn_pnalloc(pool, name.size()));
	convertLowerCase(reinterpret_cast<const unsigned char *>(name.data()),
		reinterpret_cast<unsigned char *>(key), name.size());

	Header *header = static_cast<Header *>(cvn_palloc(pool, sizeof(Header)));
	// Pool memory arrives uninitialised, so the strings must be set up before anything is
	// appended.
	cvn_lstr_init(&header->key);
	cvn_lstr_init(&header->origKey);
	cvn_lstr_init(&header->val);
	cvn_lstr_append(&header->key, pool, key, name.size());
	cvn_lstr_append(&header->origKey, pool, name.data(), name.size());
	cvn_lstr_append(&header->val, pool, value.data(), value.size());
	header->hash = HashedStaticString(key, name.size()).hash();

	// Must be asked before inserting: `insert` sets the pointer to NULL whether it stores or
	// merges, so the outcome could not be told afterwards.
	bool existed = lookupCell(HashedStaticString(key, name.size(), header->hash)) != NULL;
	Header *result = header;
	insert(&header, pool);
	return existed ? NULL : result;
}

const HeaderTable::Cell *
HeaderTable::lookupCell(const HashedStaticString &key) const {
	assert(!key.empty());
	assert(key.size() < MAX_KEY_LENGTH);
	if (m_cells == NULL) {
		return NULL;
	}
	unsigned int i = homeCell(key.hash());
	while (!cellIsEmpty(&m_cells[i])) {
		if (keyIs(m_cells[i].header, key)) {
			return &m_cells[i];
		}
		i = (i + 1) & (m_arraySize - 1);
	}
	return NULL;
}

HeaderTable::Cell *
HeaderTable::lookupCell(const HashedStaticString &key) {
	return const_cast<Cell *>(static_cast<const HeaderTable *>(this)->lookupCell(key));
}

// The result points into the header, not the cell, so it stays valid when the table grows.
const LString *
HeaderTable::lookup(const HashedStaticString &key) const {
	const Cell *cell = lookupCell(key);
	return cell == NULL ? NULL : &cell->header->val;
}

LString *
HeaderTable::lookup(const HashedStaticString &key) {
	Cell *cell = lookupCell(key);
	return cell == NULL ? NULL : &cell->header->val;
}

void
HeaderTable::erase(const HashedStaticString &key) {
	Cell *cell = lookupCell(key);
	if (cell != NULL) {
		erase(cell);
	}
}

void
HeaderTable::erase(Cell *cell) {
	assert(cell >= m_cells && cell - m_cells < m_arraySize);
	assert(!cellIsEmpty(cell));

	// Backward-shift deletion: pull later members of the probe run into the
	// hole whenever their home cell lies at or before it, so that no run is
	// broken and no tombstones are needed.
	releaseHeader(cell->header);
	cell->header = NULL;
	unsigned int mask = m_arraySize - 1;
	unsigned int hole = cell - m_cells;
	unsigned int i = (hole + 1) & mask;
	while (!cellIsEmpty(&m_cells[i])) {
		unsigned int home = homeCell(m_cells[i].header->hash);
		// Compares distances from the home cell, modulo the array size. With 16 cells, hole 3 and
		// i 5, a header with home 3 moves (0 < 2), but one with home 4 stays (15 < 1 is false),
		// since in cell 3 it would lie before its home and not be found.
		if (((hole - home) & mask) < ((i - home) & mask)) {
			m_cells[hole] = m_cells[i];
			m_cells[i].header = NULL;
			hole = i;
		}
		i = (i + 1) & mask;
	}
	m_population--;
}

void
HeaderTable::clear() {
	// With a population of zero the cells are already NULL, so the write can be skipped.
	if (m_cells != NULL && m_population > 0) {
		std::memset(static_cast<void *>(m_cells), 0, sizeof(Cell) * m_arraySize);
	}
	m_population = 0;
}

void
releaseHeaders(HeaderTable &table) {
	// Runs for both tables of every request, and most of them (the secure
	// block's nearly always) are empty or small: the walk ends with the last
	// header rather than reading every cell.
	unsigned int left = table.size();
	// Needed for the loop below, which uses the iterator before testing it; in an empty table it
	// would be NULL.
	if (left == 0) {
		return;
	}
	HeaderTable::Iterator it(table);
	while (true) {
		HeaderTable::releaseHeader(it->header);
		if (--left == 0) {
			break;
		}
		it.next();
	}
	table.clear();
}

} // namespace ServerKit
