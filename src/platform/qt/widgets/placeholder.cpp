// Qt widgets live here.
