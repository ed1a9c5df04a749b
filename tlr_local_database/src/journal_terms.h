#pragma once

// Terms shared by the journal's indexes and the readings that must match them word for word: SQLite uses a
// partial or expression index only for a query that repeats its expression exactly.
//
// Each reads a stored document `d` only when it is JSON text: json_extract fails the whole statement on a
// damaged row, and an index over every row (and the upgrade that builds it) would then fail on one. A damaged
// document reads as no type, no mode, no date and nothing open: the readings through these terms skip it, and
// the customer directory reports it.

// "total_xof > paid" of a stored document column, paid being "paid_xof", else "collected_xof", else 0, each
// counted only when it is an integer: the documents the receivables list keeps.
#define TLR_OPEN(d)                                                                                                    \
    "CASE WHEN json_valid(" #d ") THEN typeof(json_extract(" #d ",'$.total_xof'))='integer' AND json_extract(" #d      \
    ",'$.total_xof')>COALESCE(CASE WHEN typeof(json_extract(" #d ",'$.paid_xof'))='integer' THEN json_extract(" #d     \
    ",'$.paid_xof') END,CASE WHEN typeof(json_extract(" #d ",'$.collected_xof'))='integer' THEN json_extract(" #d      \
    ",'$.collected_xof') END,0) ELSE 0 END"

// A document's type and receipt mode, as the history reads them (a document without them is a "standard"
// stock sale).
#define TLR_DOCUMENT_TYPE(d)                                                                                           \
    "CASE WHEN json_valid(" #d ") THEN COALESCE(json_extract(" #d ",'$.document_type'),'stock_sale') END"
#define TLR_RECEIPT_MODE(d)                                                                                            \
    "CASE WHEN json_valid(" #d ") THEN COALESCE(json_extract(" #d ",'$.receipt_mode'),'standard') END"

// A document's "occurred_at", as the dashboard finds today's documents by it.
#define TLR_OCCURRED_AT(d) "CASE WHEN json_valid(" #d ") THEN json_extract(" #d ",'$.occurred_at') END"
