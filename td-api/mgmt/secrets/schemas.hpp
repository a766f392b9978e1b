#pragma once
// The component schemas the secrets, audit and diagnostics routes refer to,
// one collector per answer or body, each adding what its schema refers to.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::schemas {

void actor_ref(openapi::NamedSchemas& out);                // ActorRef, UserKind
void secret(openapi::NamedSchemas& out);                   // Secret and its parts
void secret_list(openapi::NamedSchemas& out);              // Items_Secret, Secret, ...
void secret_version_write(openapi::NamedSchemas& out);     // WriteValue, SecretVersion, Problem
void secret_delivery_page(openapi::NamedSchemas& out);     // SecretDeliveryPage, ...
void change_set_secret_list(openapi::NamedSchemas& out);   // Items_ChangeSetSecret, ...
void change_set_secret_write(openapi::NamedSchemas& out);  // WriteValue, ChangeSetSecret, Problem
void audit_event_page(openapi::NamedSchemas& out);         // AuditEventPage, AuditEvent, ActorKind
void audit_sink_list(openapi::NamedSchemas& out);          // Items_AuditSink, AuditSink, ...
void audit_sink_create(openapi::NamedSchemas& out);        // AuditSinkCreate, AuditSink, Problem
void audit_sink_update(openapi::NamedSchemas& out);        // AuditSinkUpdate, AuditSink, Problem
void diagnostics_list(openapi::NamedSchemas& out);         // Items_DiagnosticsBundle, ...

}  // namespace td::api::mgmt::schemas
