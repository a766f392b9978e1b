#include "td-core/api/secrets.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::SecretVersion)
TD_RECORD_INSTANTIATE(td::api::Secret)
TD_RECORD_INSTANTIATE(td::api::SecretListQuery)
TD_RECORD_INSTANTIATE(td::api::ChangeSetSecret)
TD_RECORD_INSTANTIATE(td::api::SecretDelivery)
