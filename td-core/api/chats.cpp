/*
 * Holds the TD_RECORD_INSTANTIATE line matching each TD_RECORD_EXTERN of the header.
 */
#include "td-core/api/chats.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::OpenIn)
TD_RECORD_INSTANTIATE(td::api::Rename)
TD_RECORD_INSTANTIATE(td::api::ChatPage)
TD_RECORD_INSTANTIATE(td::api::ChatLog)
