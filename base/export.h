/* Marks a function that the shipped library exports (see exports.map). */
#pragma once

#define QV_EXPORT extern "C" __attribute__((visibility("default")))
