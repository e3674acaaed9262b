// ConfigKit, the configuration facility of every configurable component:
// schemas of typed keys, stores of validated values, translators between key
// namespaces and the two-phase configuration change.
#ifndef _CORVANE_CONFIG_KIT_CONFIG_KIT_H_
#define _CORVANE_CONFIG_KIT_CONFIG_KIT_H_

#include <ConfigKit/Common.h>
#include <ConfigKit/Error.h>
#include <ConfigKit/Translator.h>
#include <ConfigKit/TableTranslator.h>
#include <ConfigKit/PrefixTranslator.h>
#include <ConfigKit/DummyTranslator.h>
#include <ConfigKit/Schema.h>
#include <ConfigKit/Store.h>
#include <ConfigKit/ConfigChange.h>

#endif /* _CORVANE_CONFIG_KIT_CONFIG_KIT_H_ */
