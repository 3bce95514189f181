/* The host stand-in: the host functions the plugin takes from its loading
 * process, and builders for the records they hand out. Linked by the test
 * executables and the workbench; the plugin never names this library. */
#pragma once

#include "platform/host.h"

G_BEGIN_DECLS

/* Configuration node: an ordered list of tags with a name and a text. */
ConfigNode *host_config_new(void);
/* Appends a tag; a tag of the same name may appear twice. */
void host_config_add_tag(ConfigNode *config, const char *name, const char *text);
void host_config_free(ConfigNode *config);

/* A subscription expression with a topic record; topics with a NULL value
 * are absent. */
Expression *host_expression_new(const char *topic0, const char *topic1, const char *topic2);
void host_expression_set_topic(Expression *expression, const char *key, const char *value);
void host_expression_free(Expression *expression);

/* A condition owning its expression. */
Condition *host_condition_new(const char *topic0, const char *topic1, const char *topic2);
void host_condition_free(Condition *condition);

G_END_DECLS
