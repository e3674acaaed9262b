/* The short error page needs no script: everything is in the markup. */
