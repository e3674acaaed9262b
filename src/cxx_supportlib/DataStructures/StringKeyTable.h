// StringKeyTable: an open-addressing hash table with linear probing that maps
// short string keys (1 to 255 bytes) to values of type T.
//
// Keys are HashedStaticStrings: the table never hashes a key, it uses the hash
// the key carries. All keys live NUL-terminated in one growable byte buffer
// owned by the table; a cell holds the key's offset and length, its hash and
// the value. Erasing uses backward shifting, so there are no tombstones.
//
// No locking: mutations and lookupRandom() need exclusive access; concurrent
// lookups and iteration are safe while nobody modifies the table.
//
// Lifetimes: value and cell pointers stay valid until the next insertion of a
// new key, erase, compact, clear, assignment or destruction. Key views
// (getKey, lookupRandom) stay valid until the next insertion of a new key,
// clear, assignment or destruction.
//
// Broken preconditions (an empty or over-long key given to insert, a full
// table) are failed assertions. Lookups tolerate any key.
#ifndef _CORVANE_DATA_STRUCTURES_STRING_KEY_TABLE_H_
#define _CORVANE_DATA_STRUCTURES_STRING_KEY_TABLE_H_

#include <Utils/PowerOfTwo.h>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <DataStructures/HashedStaticString.h>

// Move policy: every transfer of a value is a copy assignment.
struct SKT_DisableMoveSupport { };

template<typename T, typename MoveSupport = SKT_DisableMoveSupport>
class StringKeyTable {
public:
	static constexpr unsigned int MAX_KEY_LENGTH = 255;
	static constexpr unsigned int MAX_ITEMS = 65533;
	static constexpr std::uint16_t NON_EMPTY_INDEX_NONE = 0xFFFF;
	static constexpr std::uint16_t NON_EMPTY_INDEX_RESCAN = 0xFFFE;
	static constexpr unsigned int DEFAULT_SIZE = 16;
	static constexpr unsigned int DEFAULT_STORAGE_SIZE = 240;
	// The largest cell count that the 16-bit size field can record.
	static constexpr unsigned int MAX_ARRAY_SIZE = 32768;
	// keyOffset is 24 bits and all ones marks an empty cell, so the storage
	// in use must never exceed this.
	static constexpr std::uint32_t MAX_KEY_STORAGE_USED = 0xFFFFFF;
	static constexpr std::uint32_t EMPTY_CELL_KEY_OFFSET = 0xFFFFFF;

	struct Cell {
		std::uint32_t keyOffset: 24;
		std::uint32_t keyLength: 8;
		std::uint32_t hash;
		T value;

		Cell()
			: keyOffset(EMPTY_CELL_KEY_OFFSET),
			  keyLength(0),
			  hash(0)
			{ }
	};

private:
	Cell *m_cells = nullptr;
	std::uint16_t m_arraySize = 0;
	std::uint16_t m_population = 0;
	std::uint16_t nonEmptyIndex = NON_EMPTY_INDEX_NONE;
	char *m_keyStorage = nullptr;
	std::uint32_t m_keyStorageCapacity = 0;
	std::uint32_t m_keyStorageUsed = 0;

	static bool cellIsEmpty(const Cell *cell) {
		return cell->keyOffset == EMPTY_CELL_KEY_OFFSET;
	}

	static void copyOrMoveValue(const T &from, T &to) {
		to = from;
	}

	static void copyOrMoveCell(const Cell &from, Cell &to) {
		to = from;
	}


	unsigned int mask() const {
		return m_arraySize - 1u;
	}

	unsigned int nextIndex(unsigned int index) const {
		return (index + 1) & mask();
	}

	bool compareKeys(const Cell *cell, const StaticString &key) const {
		return cell->keyLength == key.size()
			&& std::memcmp(m_keyStorage + cell->keyOffset, key.data(), key.size()) == 0;
	}

	bool shouldRepopulateOnInsert() const {
		return (m_population + 1u) * 4u >= m_arraySize * 3u;
	}

	bool pointsIntoKeyStorage(const char *data) const {
		std::uintptr_t p = reinterpret_cast<std::uintptr_t>(data);
		std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(m_keyStorage);
		return m_keyStorage != nullptr && p >= begin && p < begin + m_keyStorageCapacity;
	}

	HashedStaticString keyOf(const Cell *cell) const {
		return HashedStaticString(m_keyStorage + cell->keyOffset,
			cell->keyLength, cell->hash);
	}

	template<typename ValueType>
	static bool reportValue(Cell *cell, ValueType **result) {
		*result = (cell == nullptr) ? nullptr : &cell->value;
		return cell != nullptr;
	}

	Cell *lookupCell(const HashedStaticString &key) const {
		// Keys may come from outside the process: an empty or over-long key
		// simply cannot be present.
		if (key.empty() || key.size() > MAX_KEY_LENGTH || m_cells == nullptr) {
			return nullptr;
		}
		unsigned int index = key.hash() & mask();
		while (true) {
			Cell *cell = &m_cells[index];
			if (cellIsEmpty(cell)) {
				return nullptr;
			} else if (compareKeys(cell, key)) {
				return cell;
			}
			index = nextIndex(index);
		}
	}

	// Copies the live keys into a fresh buffer with room for `extra` more
	// bytes. Erased keys are never reclaimed otherwise, so this keeps every
	// offset within the 24 bits a cell can record.
	void rebuildKeyStorage(std::uint32_t extra) {
		std::uint32_t live = 0;
		for (unsigned int i = 0; i < m_arraySize; i++) {
			if (!cellIsEmpty(&m_cells[i])) {
				live += m_cells[i].keyLength + 1u;
			}
		}
		std::uint32_t newCapacity = (live + extra) * 3 / 2;
		char *newStorage = static_cast<char *>(std::malloc(newCapacity));
		if (newStorage == nullptr) {
			throw std::bad_alloc();
		}
		std::uint32_t used = 0;
		for (unsigned int i = 0; i < m_arraySize; i++) {
			Cell *cell = &m_cells[i];
			if (!cellIsEmpty(cell)) {
				std::memcpy(newStorage + used, m_keyStorage + cell->keyOffset,
					cell->keyLength + 1u);
				cell->keyOffset = used;
				used += cell->keyLength + 1u;
			}
		}
		std::free(m_keyStorage);
		m_keyStorage = newStorage;
		m_keyStorageCapacity = newCapacity;
		m_keyStorageUsed = used;
	}

	// Appends the key and a NUL; returns the key's offset. Throws
	// std::bad_alloc and changes nothing when memory runs out.
	std::uint32_t appendToStorage(const StaticString &key) {
		std::uint32_t size = static_cast<std::uint32_t>(key.size());
		const char *source = key.data();
		// The key may be a view into this very storage (from getKey()):
		// take a copy before the storage moves.
		char copy[MAX_KEY_LENGTH];
		if (pointsIntoKeyStorage(source)) {
			std::memcpy(copy, source, size);
			source = copy;
		}

		if (m_keyStorageUsed + size + 1 > MAX_KEY_STORAGE_USED) {
			rebuildKeyStorage(size + 1);
			assert(m_keyStorageUsed + size + 1 <= MAX_KEY_STORAGE_USED);
		} else if (m_keyStorageUsed + size + 1 > m_keyStorageCapacity) {
			std::uint32_t newCapacity = (m_keyStorageCapacity + size + 1) * 3 / 2;
			char *newStorage = static_cast<char *>(std::realloc(m_keyStorage, newCapacity));
			if (newStorage == nullptr) {
				throw std::bad_alloc();
			}
			m_keyStorage = newStorage;
			m_keyStorageCapacity = newCapacity;
		}

		std::uint32_t offset = m_keyStorageUsed;
		std::memcpy(m_keyStorage + offset, source, size);
		m_keyStorage[offset + size] = '\0';
		m_keyStorageUsed += size + 1;
		return offset;
	}

	Cell *realInsert(const HashedStaticString &key, const T &value, bool overwrite) {
		assert(!key.empty());
		assert(key.size() <= MAX_KEY_LENGTH);
		assert(m_population < MAX_ITEMS);

		if (m_cells == nullptr) {
			init(DEFAULT_SIZE, DEFAULT_STORAGE_SIZE);
		}

		unsigned int index = key.hash() & mask();
		while (true) {
			Cell *cell = &m_cells[index];
			if (cellIsEmpty(cell)) {
				if (shouldRepopulateOnInsert()) {
					return growAndInsert(key, value, overwrite);
				}
				std::uint32_t offset = appendToStorage(key);
				copyOrMoveValue(value, cell->value);
				cell->keyOffset = offset;
				cell->keyLength = static_cast<std::uint32_t>(key.size());
				cell->hash = key.hash();
				m_population++;
				nonEmptyIndex = static_cast<std::uint16_t>(index);
				return cell;
			} else if (compareKeys(cell, key)) {
				if (overwrite) {
					copyOrMoveValue(value, cell->value);
				}
				return cell;
			}
			index = nextIndex(index);
		}
	}

	// The key or the value may live inside this table (a value from
	// lookup(), a key viewing another value): copy both before the cell
	// array is rebuilt and the originals are freed.
	Cell *growAndInsert(const HashedStaticString &key, const T &value, bool overwrite) {
		std::string keyCopy(key.data(), key.size());
		T valueCopy(value);
		repopulate(m_arraySize * 2);
		return realInsert(HashedStaticString(keyCopy.data(), keyCopy.size(), key.hash()),
			valueCopy, overwrite);
	}

	void repopulate(int desiredSize) {
		assert((desiredSize & (desiredSize - 1)) == 0);
		assert(m_population * 4 <= desiredSize * 3);
		// The size field is 16 bits wide: a larger array cannot be recorded.
		assert(desiredSize <= static_cast<int>(MAX_ARRAY_SIZE));

		Cell *newCells = new Cell[desiredSize];
		try {
			unsigned int newMask = desiredSize - 1;
			for (unsigned int i = 0; i < m_arraySize; i++) {
				const Cell *oldCell = &m_cells[i];
				if (cellIsEmpty(oldCell)) {
					continue;
				}
				unsigned int index = oldCell->hash & newMask;
				while (!cellIsEmpty(&newCells[index])) {
					index = (index + 1) & newMask;
				}
				copyOrMoveCell(*oldCell, newCells[index]);
			}
		} catch (...) {
			delete[] newCells;
			throw;
		}

		delete[] m_cells;
		m_cells = newCells;
		m_arraySize = static_cast<std::uint16_t>(desiredSize);
		nonEmptyIndex = (m_population == 0) ? NON_EMPTY_INDEX_NONE : NON_EMPTY_INDEX_RESCAN;
	}

	// Makes this table a copy of `other`; this table must own nothing.
	void copyTableFrom(const StringKeyTable &other) {
		Cell *cells = nullptr;
		char *storage = nullptr;
		if (other.m_cells != nullptr) {
			cells = new Cell[other.m_arraySize];
			try {
				for (unsigned int i = 0; i < other.m_arraySize; i++) {
					copyOrMoveCell(other.m_cells[i], cells[i]);
				}
			} catch (...) {
				delete[] cells;
				throw;
			}
		}
		if (other.m_keyStorage != nullptr) {
			storage = static_cast<char *>(std::malloc(other.m_keyStorageCapacity));
			if (storage == nullptr) {
				delete[] cells;
				throw std::bad_alloc();
			}
			std::memcpy(storage, other.m_keyStorage, other.m_keyStorageUsed);
		}

		m_cells = cells;
		m_arraySize = other.m_arraySize;
		m_population = other.m_population;
		nonEmptyIndex = other.nonEmptyIndex;
		m_keyStorage = storage;
		m_keyStorageCapacity = other.m_keyStorageCapacity;
		m_keyStorageUsed = other.m_keyStorageUsed;
	}

	template<typename TableType, typename CellType, typename ValueType>
	class BaseIterator {
	private:
		TableType *table;
		CellType *cur;

		void skipEmpty(unsigned int index) {
			while (index < table->m_arraySize && cellIsEmpty(&table->m_cells[index])) {
				index++;
			}
			cur = (index < table->m_arraySize) ? &table->m_cells[index] : nullptr;
		}

	public:
		BaseIterator(TableType &t)
			: table(&t),
			  cur(nullptr)
		{
			if (t.m_cells != nullptr) {
				skipEmpty(0);
			}
		}

		// The current cell, or null once iteration has ended.
		CellType *operator*() const {
			return cur;
		}

		CellType *operator->() const {
			return cur;
		}

		void next() {
			assert(cur != nullptr);
			skipEmpty(static_cast<unsigned int>(cur - table->m_cells) + 1);
		}

		// A view into the key storage; nothing is recomputed.
		HashedStaticString getKey() const {
			return table->keyOf(cur);
		}

		ValueType &getValue() const {
			return cur->value;
		}
	};

public:
	typedef BaseIterator<StringKeyTable, Cell, T> Iterator;
	typedef BaseIterator<const StringKeyTable, const Cell, const T> ConstIterator;

	StringKeyTable(unsigned int initialSize = DEFAULT_SIZE,
		unsigned int initialStorageSize = DEFAULT_STORAGE_SIZE)
	{
		init(initialSize, initialStorageSize);
	}

	StringKeyTable(const StringKeyTable &other) {
		copyTableFrom(other);
	}

	~StringKeyTable() {
		delete[] m_cells;
		std::free(m_keyStorage);
	}

	// Copies first and swaps afterwards, so a failed allocation leaves this
	// table as it was.
	StringKeyTable &operator=(const StringKeyTable &other) {
		if (this != &other) {
			StringKeyTable copy(other);
			swap(copy);
		}
		return *this;
	}

	// Discards everything this table holds. Must not be used on a table that
	// is still referenced through cell or value pointers.
	void init(unsigned int initialSize, unsigned int initialStorageSize) {
		assert((initialSize & (initialSize - 1)) == 0);
		assert((initialSize == 0) == (initialStorageSize == 0));
		assert(initialSize <= MAX_ARRAY_SIZE);

		Cell *cells = nullptr;
		char *storage = nullptr;
		if (initialSize > 0) {
			cells = new Cell[initialSize];
			storage = static_cast<char *>(std::malloc(initialStorageSize));
			if (storage == nullptr) {
				delete[] cells;
				throw std::bad_alloc();
			}
		}
		delete[] m_cells;
		std::free(m_keyStorage);

		nonEmptyIndex = NON_EMPTY_INDEX_NONE;
		m_cells = cells;
		m_arraySize = static_cast<std::uint16_t>(initialSize);
		m_population = 0;
		m_keyStorage = storage;
		m_keyStorageCapacity = initialStorageSize;
		m_keyStorageUsed = 0;
	}

	// Inserts `key` or, when present and `overwrite` is set, replaces its
	// value. Returns the key's cell. `key` must be 1 to 255 bytes; callers
	// that insert outside input must check it first.
	Cell *insert(const HashedStaticString &key, const T &value, bool overwrite = true) {
		return realInsert(key, value, overwrite);
	}

	// True and the value when present; false and null otherwise.
	bool lookup(const HashedStaticString &key, const T **result) const {
		return reportValue(lookupCell(key), result);
	}

	bool lookup(const HashedStaticString &key, T **result) {
		return reportValue(lookupCell(key), result);
	}

	// A copy of the value, or a default-constructed T when absent.
	T lookupCopy(const HashedStaticString &key) const {
		const Cell *cell = lookupCell(key);
		return (cell == nullptr) ? T() : cell->value;
	}

	bool contains(const HashedStaticString &key) const {
		return lookupCell(key) != nullptr;
	}

	// Any one entry: the most recently inserted one while it is still
	// remembered, otherwise the first occupied cell. `key` may be null.
	// Returns false (and a null value) when the table is empty.
	bool lookupRandom(HashedStaticString *key, T **value) {
		if (nonEmptyIndex == NON_EMPTY_INDEX_RESCAN) {
			assert(m_population > 0);
			unsigned int index = 0;
			while (cellIsEmpty(&m_cells[index])) {
				index++;
			}
			nonEmptyIndex = static_cast<std::uint16_t>(index);
		} else if (nonEmptyIndex >= MAX_ITEMS) {
			assert(nonEmptyIndex == NON_EMPTY_INDEX_NONE);
			assert(m_population == 0);
			*value = nullptr;
			return false;
		}

		assert(m_population > 0);
		Cell *cell = &m_cells[nonEmptyIndex];
		if (key != nullptr) {
			*key = keyOf(cell);
		}
		*value = &cell->value;
		return true;
	}

	bool erase(const HashedStaticString &key) {
		Cell *cell = lookupCell(key);
		if (cell == nullptr) {
			return false;
		}
		erase(cell);
		return true;
	}

	// Backward-shift deletion: later cells of the same probe run move into
	// the hole so that every entry stays reachable from its home cell.
	void erase(Cell *cell) {
		assert(cell >= m_cells && cell - m_cells < m_arraySize);
		assert(!cellIsEmpty(cell));

		unsigned int hole = static_cast<unsigned int>(cell - m_cells);
		unsigned int index = nextIndex(hole);
		while (!cellIsEmpty(&m_cells[index])) {
			unsigned int home = m_cells[index].hash & mask();
			unsigned int holeDistance = (hole - home) & mask();
			unsigned int cellDistance = (index - home) & mask();
			if (holeDistance < cellDistance) {
				m_cells[hole] = m_cells[index];
				hole = index;
			}
			index = nextIndex(index);
		}

		m_cells[hole].keyOffset = EMPTY_CELL_KEY_OFFSET;
		m_cells[hole].value = T();
		m_population--;
		if (m_population == 0) {
			nonEmptyIndex = NON_EMPTY_INDEX_NONE;
		} else if (nonEmptyIndex == hole) {
			nonEmptyIndex = NON_EMPTY_INDEX_RESCAN;
		}
	}

	// Rebuilds the cell array at the smallest power of two that keeps room
	// for one more entry.
	void compact() {
		repopulate(static_cast<int>(::nextPowerOf2((m_population * 4u + 3u) / 3u)));
	}

	// Removes every entry; the cell array and the key storage keep their sizes.
	void clear() {
		if (m_cells != nullptr) {
			for (unsigned int i = 0; i < m_arraySize; i++) {
				m_cells[i].keyOffset = EMPTY_CELL_KEY_OFFSET;
				m_cells[i].value = T();
			}
		}
		m_population = 0;
		m_keyStorageUsed = 0;
		nonEmptyIndex = NON_EMPTY_INDEX_NONE;
	}

	unsigned int size() const {
		return m_population;
	}

	bool empty() const {
		return m_population == 0;
	}

	// Number of cells (0 before the first insertion into a table made
	// with no cells).
	unsigned int arraySize() const {
		return m_arraySize;
	}

	std::uint32_t keyStorageCapacity() const {
		return m_keyStorageCapacity;
	}

	std::uint32_t keyStorageUsed() const {
		return m_keyStorageUsed;
	}

	// Offset of a cell's key in the key storage.
	std::uint32_t keyOffsetOf(const Cell *cell) const {
		return cell->keyOffset;
	}

	const char *keyStorage() const {
		return m_keyStorage;
	}

	void swap(StringKeyTable &other) {
		std::swap(m_cells, other.m_cells);
		std::swap(m_arraySize, other.m_arraySize);
		std::swap(m_population, other.m_population);
		std::swap(nonEmptyIndex, other.nonEmptyIndex);
		std::swap(m_keyStorage, other.m_keyStorage);
		std::swap(m_keyStorageCapacity, other.m_keyStorageCapacity);
		std::swap(m_keyStorageUsed, other.m_keyStorageUsed);
	}
};

#endif /* _CORVANE_DATA_STRUCTURES_STRING_KEY_TABLE_H_ */
