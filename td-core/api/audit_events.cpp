/*
 * Emits the record code for three audit types declared extern.
 */
#include "td-core/api/audit_events.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::AuditEvent)
TD_RECORD_INSTANTIATE(td::api::AuditEventQuery)
TD_RECORD_INSTANTIATE(td::api::AuditSinkUpdate)
