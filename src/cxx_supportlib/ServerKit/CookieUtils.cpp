#include <ServerKit/CookieUtils.h>

namespace ServerKit {

namespace {

// A byte position inside a linked string; `part` is NULL at the end.
// Always normalised: never at the end of a part, so that two cursors at the
// same byte compare equal.
struct Cursor {
	const LString::Part *part;
	unsigned int offset;

	explicit Cursor(const LString *str)
		: part(str->head),
		  offset(0)
	{
		skipExhaustedParts();
	}

	bool atEnd() const {
		return part == NULL;
	}

	char byte() const {
		return part->data[offset];
	}

	void advance() {
		offset++;
		skipExhaustedParts();
	}

	bool operator==(const Cursor &other) const {
		return part == other.part && offset == other.offset;
	}

	bool operator!=(const Cursor &other) const {
		return !(*this == other);
	}

	// Moves to the next `ch` at or after the cursor; false (at the end) when
	// there is none.
	bool find(char ch) {
		while (!atEnd()) {
			if (byte() == ch) {
				return true;
			}
			advance();
		}
		return false;
	}

private:
	void skipExhaustedParts() {
		while (part != NULL && offset >= part->size) {
			part = part->next;
			offset = 0;
		}
	}
};

bool
matchCookieName(Cursor pos, const Cursor &nameEnd, const LString *name) {
	while (pos != nameEnd && (pos.byte() == ' ' || pos.byte() == ';')) {
		pos.advance();
	}
	Cursor expected(name);
	while (pos != nameEnd) {
		if (expected.atEnd() || expected.byte() != pos.byte()) {
			return false;
		}
		pos.advance();
		expected.advance();
	}
	return expected.atEnd();
}

LString *
extractCookieValue(cvn_pool_t *pool, Cursor from, const Cursor &to) {
	LString *result = static_cast<LString *>(cvn_palloc(pool, sizeof(LString)));
	cvn_lstr_init(result);
	while (from != to) {
		unsigned int end = (from.part == to.part) ? to.offset : from.part->size;
		cvn_lstr_append(result, pool, from.part->data + from.offset, end - from.offset);
		if (from.part == to.part) {
			break;
		}
		from.offset = end - 1;
		from.advance();
	}
	return result;
}

} // anonymous namespace

LString *
findCookie(cvn_pool_t *pool, const LString *value, const LString *name) {
	if (value->size == 0) {
		return NULL;
	}
	Cursor nameStart(value);
	while (true) {
		Cursor separator = nameStart;
		if (!separator.find('=')) {
			return NULL;
		}
		Cursor valueStart = separator;
		valueStart.advance();
		Cursor valueEnd = valueStart;
		bool more = valueEnd.find(';');

		if (matchCookieName(nameStart, separator, name)) {
			return extractCookieValue(pool, valueStart, valueEnd);
		}
		if (!more) {
			return NULL;
		}
		nameStart = valueEnd;
	}
}

} // namespace ServerKit
