/* The host action engine's side of the plugin contract.
 *
 * The loading process defines these functions; the plugin leaves them
 * undefined and takes them from the process at load time. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef gint32 CommandId; /* VALIDATE 0, INIT 1, START 2, STOP 3, ABORT 4, DESTROY 5 */
typedef void (*ActionCallback)(gpointer callback_data, CommandId command, GError *error);

typedef struct _ConfigNode ConfigNode;
typedef struct _Condition Condition;
typedef struct _Expression Expression;
typedef struct _Topics Topics;

/* A child tag of the configuration node. */
typedef struct {
    gpointer host_field_0; /* the host's own; never read */
    gpointer host_field_1; /* the host's own; never read */
    const char *text;      /* the tag's text */
    /* the host may keep more fields after these */
} ConfigTag;

GQuark action_error_domain(void);
/* Of ConfigTag*; the caller frees the list cells only. */
GList *config_list_tags(ConfigNode *config);
/* NULL when absent. */
ConfigTag *config_find_tag(ConfigNode *config, const char *name);
Expression *condition_get_expression(Condition *condition);
Topics *expression_get_topics(Expression *expression);
/* NULL when absent. */
const char *topics_get_value(Topics *topics, const char *key);

G_END_DECLS
