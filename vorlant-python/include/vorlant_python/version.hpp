#pragma once
// The release of the module and of the command: `vorlant --version`,
// `vorlant.__version__` and the capabilities document's "version" all say it.
// A macro so that the usage texts can join it as a literal.

#define VORLANT_VERSION "0.5.11"
