/*
 * Provides the logging statements. Each one looks up the logger of its instance and tests the
 * severity, then builds a temporary Record, streams the message into it and hands it to the
 * logger, which passes it to its appenders. The shorter macros all expand to PLOG_, with or
 * without a condition in front.
 */
#pragma once

#include <plog/Logger.h>
#include <plog/Record.h>

#ifdef PLOG_CAPTURE_FILE
#define PLOG_GET_FILE() __FILE__
#else
// Without PLOG_CAPTURE_FILE, getFile() on these records returns an empty string, not null.
#define PLOG_GET_FILE() ""
#endif
// The full signature has static storage, so the record can keep just the pointer; getFunc()
// shortens it when a formatter asks.
#define PLOG_GET_FUNC() __PRETTY_FUNCTION__
#define PLOG_GET_THIS() static_cast<const void*>(nullptr)

// Without a logger, or when the severity does not pass, the statement builds nothing
// and evaluates none of its streamed pieces.
#define IF_PLOG_(instanceId, severity)                                                   \
    if (!plog::get<instanceId>() || !plog::get<instanceId>()->checkSeverity(severity)) { \
        ;                                                                                \
    } else
// The guarded statement becomes the else branch, so an else written after it pairs with the
// caller's own if.
#define IF_PLOG(severity) IF_PLOG_(PLOG_DEFAULT_INSTANCE_ID, severity)

// += binds more loosely than <<, so the whole message is streamed before the logger receives the
// record. The temporary record lives until the end of the statement, which covers every appender's
// write. The logger's += does not test the severity itself, so the guard has to come first.
#define PLOG_(instanceId, severity)                                                          \
    IF_PLOG_(instanceId, severity)                                                           \
    (*plog::get<instanceId>()) += plog::Record(severity, PLOG_GET_FUNC(), __LINE__,          \
                                               PLOG_GET_FILE(), PLOG_GET_THIS(), instanceId) \
                                      .ref()
#define PLOG(severity) PLOG_(PLOG_DEFAULT_INSTANCE_ID, severity)

// With the logger's maximum at info (4), a warning (3) is written and a debug record (5) is not.
#define PLOG_VERBOSE PLOG(plog::verbose)
#define PLOG_DEBUG PLOG(plog::debug)
#define PLOG_INFO PLOG(plog::info)
#define PLOG_WARNING PLOG(plog::warning)
#define PLOG_ERROR PLOG(plog::error)
#define PLOG_FATAL PLOG(plog::fatal)
// Severity none is 0, so this passes whatever the maximum, as long as the logger exists.
#define PLOG_NONE PLOG(plog::none)

// instanceId is a template argument, so it must be a compile-time constant.
#define PLOG_VERBOSE_(instanceId) PLOG_(instanceId, plog::verbose)
#define PLOG_DEBUG_(instanceId) PLOG_(instanceId, plog::debug)
#define PLOG_INFO_(instanceId) PLOG_(instanceId, plog::info)
#define PLOG_WARNING_(instanceId) PLOG_(instanceId, plog::warning)
#define PLOG_ERROR_(instanceId) PLOG_(instanceId, plog::error)
#define PLOG_FATAL_(instanceId) PLOG_(instanceId, plog::fatal)
#define PLOG_NONE_(instanceId) PLOG_(instanceId, plog::none)

#define PLOGV PLOG_VERBOSE
#define PLOGD PLOG_DEBUG
#define PLOGI PLOG_INFO
#define PLOGW PLOG_WARNING
#define PLOGE PLOG_ERROR
#define PLOGF PLOG_FATAL
#define PLOGN PLOG_NONE

#define PLOGV_(instanceId) PLOG_VERBOSE_(instanceId)
#define PLOGD_(instanceId) PLOG_DEBUG_(instanceId)
#define PLOGI_(instanceId) PLOG_INFO_(instanceId)
#define PLOGW_(instanceId) PLOG_WARNING_(instanceId)
#define PLOGE_(instanceId) PLOG_ERROR_(instanceId)
#define PLOGF_(instanceId) PLOG_FATAL_(instanceId)
#define PLOGN_(instanceId) PLOG_NONE_(instanceId)

// The condition is tested before the logger and severity, so it is evaluated even when nothing
// gets logged, and its side effects happen regardless.
#define PLOG_IF_(instanceId, severity, condition) \
    if (!(condition)) {                           \
        ;                                         \
    } else                                        \
        PLOG_(instanceId, severity)
#define PLOG_IF(severity, condition) PLOG_IF_(PLOG_DEFAULT_INSTANCE_ID, severity, condition)

#define PLOG_VERBOSE_IF(condition) PLOG_IF(plog::verbose, condition)
#define PLOG_DEBUG_IF(condition) PLOG_IF(plog::debug, condition)
#define PLOG_INFO_IF(condition) PLOG_IF(plog::info, condition)
#define PLOG_WARNING_IF(condition) PLOG_IF(plog::warning, condition)
#define PLOG_ERROR_IF(condition) PLOG_IF(plog::error, condition)
#define PLOG_FATAL_IF(condition) PLOG_IF(plog::fatal, condition)
#define PLOG_NONE_IF(condition) PLOG_IF(plog::none, condition)

#define PLOGV_IF(condition) PLOG_VERBOSE_IF(condition)
#define PLOGD_IF(condition) PLOG_DEBUG_IF(condition)
#define PLOGI_IF(condition) PLOG_INFO_IF(condition)
#define PLOGW_IF(condition) PLOG_WARNING_IF(condition)
#define PLOGE_IF(condition) PLOG_ERROR_IF(condition)
#define PLOGF_IF(condition) PLOG_FATAL_IF(condition)
#define PLOGN_IF(condition) PLOG_NONE_IF(condition)

#ifndef PLOG_OMIT_LOG_DEFINES
// These names can collide with other headers, such as LOG_INFO in syslog.h; PLOG_OMIT_LOG_DEFINES
// leaves them out if defined before this header is included.
#define LOG_(instanceId, severity) PLOG_(instanceId, severity)
#define LOG(severity) PLOG(severity)

#define LOG_VERBOSE PLOG_VERBOSE
#define LOG_DEBUG PLOG_DEBUG
#define LOG_INFO PLOG_INFO
#define LOG_WARNING PLOG_WARNING
#define LOG_ERROR PLOG_ERROR
#define LOG_FATAL PLOG_FATAL
#define LOG_NONE PLOG_NONE

#define LOGV PLOGV
#define LOGD PLOGD
#define LOGI PLOGI
#define LOGW PLOGW
#define LOGE PLOGE
#define LOGF PLOGF
#define LOGN PLOGN

#define LOG_IF(severity, condition) PLOG_IF(severity, condition)
#define LOG_VERBOSE_IF(condition) PLOG_VERBOSE_IF(condition)
#define LOG_DEBUG_IF(condition) PLOG_DEBUG_IF(condition)
#define LOG_INFO_IF(condition) PLOG_INFO_IF(condition)
#define LOG_WARNING_IF(condition) PLOG_WARNING_IF(condition)
#define LOG_ERROR_IF(condition) PLOG_ERROR_IF(condition)
#define LOG_FATAL_IF(condition) PLOG_FATAL_IF(condition)
#define LOG_NONE_IF(condition) PLOG_NONE_IF(condition)
#endif
