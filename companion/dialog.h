/* Identifiers of the companion's dialog: the About and splash box (dialog
   template resource DLG_ABOUT) and its controls. Only #define lines: the
   build runs the dialog template through the C preprocessor with this file. */
#ifndef COMPANION_DIALOG_H
#define COMPANION_DIALOG_H

#define DLG_ABOUT 200     /* the box */
#define IDT_TITLE 201     /* product title */
#define IDT_VERSION 202   /* version line */
#define IDT_COPYRIGHT 203 /* copyright line */
#define IDT_VENDOR 204    /* vendor line */
#define IDT_RIGHTS 205    /* "All Rights Reserved" */
#define IDB_OK 206        /* the button that closes the box */
#define IDG_PICTURE 207   /* group box around the picture area */
#define IDT_STATUS 208    /* status line of the description search */

#endif
