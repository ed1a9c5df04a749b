#pragma once

// Terms shared by the journal's indexes and the readings that must match them word for word: SQLite uses a
// partial or expression index only for a query that repeats its expression exactly.

// "total_xof > paid" of a stored document column, paid being "paid_xof", else "collected_xof", else 0, each
// counted only when it is an integer: the documents the receivables list keeps.
#define TLR_OPEN(d)                                                                                                    \
    "typeof(json_extract(" #d ",'$.total_xof'))='integer' AND json_extract(" #d ",'$.total_xof')>COALESCE(CASE WHEN "  \
    "typeof(json_extract(" #d ",'$.paid_xof'))='integer' THEN json_extract(" #d ",'$.paid_xof') END,CASE WHEN "        \
    "typeof(json_extract(" #d ",'$.collected_xof'))='integer' THEN json_extract(" #d ",'$.collected_xof') END,0)"

// A document's type and receipt mode, as the history reads them (a document without them is a "standard"
// stock sale).
#define TLR_DOCUMENT_TYPE(d) "COALESCE(json_extract(" #d ",'$.document_type'),'stock_sale')"
#define TLR_RECEIPT_MODE(d) "COALESCE(json_extract(" #d ",'$.receipt_mode'),'standard')"
