function test_mex_orientation_and_side_effects()
% What a user of Orvanel sees besides the diffuse image, and the layout of
% that image checked without the library: element (y, x, k) of the input
% lands on pixel row y, column x, channel k of the grid (the specular-free
% file shows it) and comes back to (y, x, k) of the output.
  addpath(orvanel_env('MEX_DIR'));
  [~, cleanup] = orvanel_scratch();
  failures = {};
  failures = check_dark_image_layout(failures);
  failures = check_console_messages(failures);
  failures = check_unchanged_small_images(failures);
  failures = check_call_without_output(failures);
  failures = check_planted_names(failures);
  orvanel_report(failures);
end

function failures = check_dark_image_layout(failures)
% A 7x11 image whose every pixel is dark (all channels below 10) is left
% alone by the removal and copied as it is into the specular-free image, so
% the output must be double(single(img)) and the file must hold floor(img)
% row by row, pixel by pixel, r g b. Each plane has its own pattern.
  [x, y] = meshgrid(0:10, 0:6);
  img = cat(3, mod(3 * y + x, 10) + 0.3, mod(7 * x + 2 * y, 10) + 0.6, mod(y + 5 * x + 3, 10) + 0.1);
  evalc('diffuse = Orvanel(img);');
  failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(double(single(img)))), ...
                            'dark 7x11: output is not the input rounded to single');
  ppm = orvanel_read_bytes('specular_free.ppm');
  header = uint8(sprintf('P6\n11 7\n255\n'))';
  pixels = uint8(floor(permute(img, [3 2 1])));
  failures = orvanel_expect(failures, isequal(ppm, [header; pixels(:)]), ...
                            'dark 7x11: specular_free.ppm is not M rows of N r,g,b pixels');
end

function failures = check_console_messages(failures)
% The five progress messages, in order, each ending in a carriage return
% and no line feed, are all Orvanel prints in the command window (the
% threshold trace goes to the process's standard output, not through
% evalc). specular_free.ppm replaces whatever file had that name.
  fid = fopen('specular_free.ppm', 'wb');
  fwrite(fid, zeros(1, 5000, 'uint8'));
  fclose(fid);
  img = orvanel_highlight_image(7, 11);
  text = evalc('diffuse = Orvanel(img);');
  expected = ['Specularity removal is started', "\r", 'Ready to be processd', "\r", ...
              'Specular has been removed', "\r", 'Array has been formed', "\r", ...
              'Specularity removal is finished', "\r"];
  failures = orvanel_expect(failures, strcmp(text, expected), ...
                            'messages: got "%s"', strrep(text, "\r", '\r'));
  ppm = orvanel_read_bytes('specular_free.ppm');
  header = uint8(sprintf('P6\n11 7\n255\n'))';
  failures = orvanel_expect(failures, numel(ppm) == numel(header) + 7 * 11 * 3 && isequal(ppm(1:numel(header)), header), ...
                            'messages: specular_free.ppm has %d bytes and header "%s"', numel(ppm), ...
                            char(ppm(1:min(end, numel(header)))'));
end

function failures = check_unchanged_small_images(failures)
% An image without interior pixels (fewer than three rows or columns)
% comes back as its input rounded to single precision, value for value.
% The values carry fractions that single precision cannot hold, so a
% truncating conversion or a lost channel shows.
  shapes = {[1 9], [8 1], [2 10], [6 2], [1 1], [2 2], [1 2]};
  for i = 1:numel(shapes)
    M = shapes{i}(1);
    N = shapes{i}(2);
    name = sprintf('%dx%d', M, N);
    img = orvanel_highlight_image(M, N) + reshape(mod((1:M * N * 3) * 0.1234567, 1), M, N, 3);
    rounded = double(single(img));
    failures = orvanel_expect(failures, any(rounded(:) ~= img(:)), '%s: fixture is exact in single', name);
    evalc('diffuse = Orvanel(img);');
    failures = orvanel_expect(failures, isequal(size(diffuse), [M N 3]), '%s: output size %s', name, mat2str(size(diffuse)));
    failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(rounded)), ...
                              '%s: output is not the input rounded to single', name);
    ppm = orvanel_read_bytes('specular_free.ppm');
    header = uint8(sprintf('P6\n%d %d\n255\n', N, M))';
    failures = orvanel_expect(failures, numel(ppm) == numel(header) + M * N * 3 && isequal(ppm(1:numel(header)), header), ...
                              '%s: specular_free.ppm is not %d by %d', name, N, M);
  end
end

function failures = check_call_without_output(failures)
% Called as a statement (no output requested) it still returns the
% result, in ans.
  img = orvanel_highlight_image(2, 5);
  text = evalc('Orvanel(img);');  % assigned, so that evalc itself leaves ans alone
  failures = orvanel_expect(failures, exist('ans', 'var') && isequal(orvanel_bits(ans), orvanel_bits(double(single(img)))), ...
                            'statement call: ans is not the result');
end

function failures = check_planted_names(failures)
% Whatever has the name specular_free.ppm before the call (a link to
% someone else's file, a link to nowhere, a FIFO that nobody reads) is
% replaced by the complete file: nothing it leads to is written or made,
% the call does not hang, and no temporary file is left beside it.
  img = orvanel_highlight_image(7, 11);
  header = uint8(sprintf('P6\n11 7\n255\n'))';
  here = pwd();
  precious = uint8('someone else''s file')';
  cases = {'a link to a file', 'a link to nowhere', 'a FIFO'};
  for i = 1:numel(cases)
    what = cases{i};
    place = fullfile(here, sprintf('planted%d', i));
    mkdir(place);
    cd(place);
    after = {'specular_free.ppm'};
    switch i
      case 1
        fid = fopen('theirs', 'wb');
        fwrite(fid, precious);
        fclose(fid);
        [err, msg] = symlink(fullfile(place, 'theirs'), 'specular_free.ppm');
        after = {'specular_free.ppm', 'theirs'};
      case 2
        [err, msg] = symlink(fullfile(place, 'made'), 'specular_free.ppm');
      case 3
        [err, msg] = mkfifo('specular_free.ppm', 420);  % 0644
        % Should the write open the FIFO and block, a reader opening it
        % later ends the wait, so that the check fails instead of hanging.
        system(sprintf('(sleep 20; [ -p "%s" ] && exec 3<>"%s") >/dev/null 2>&1 &', ...
                       fullfile(place, 'specular_free.ppm'), fullfile(place, 'specular_free.ppm')));
    end
    if err ~= 0
      cd(here);
      error('orvanel_test:setup', '%s: cannot set up (%s)', what, msg);
    end
    evalc('diffuse = Orvanel(img);');
    [info, err] = lstat('specular_free.ppm');
    failures = orvanel_expect(failures, err == 0 && info.modestr(1) == '-', ...
                              '%s: specular_free.ppm is not a plain file afterwards', what);
    if err == 0 && info.modestr(1) == '-'
      ppm = orvanel_read_bytes('specular_free.ppm');
      failures = orvanel_expect(failures, numel(ppm) == numel(header) + 7 * 11 * 3 && isequal(ppm(1:numel(header)), header), ...
                                '%s: specular_free.ppm has %d bytes', what, numel(ppm));
    end
    listing = dir(place);
    names = sort(setdiff({listing.name}, {'.', '..'}));
    failures = orvanel_expect(failures, isequal(names, sort(after)), ...
                              '%s: the folder holds %s', what, strjoin(names, ', '));
    if i == 1
      failures = orvanel_expect(failures, isequal(orvanel_read_bytes('theirs'), precious), ...
                                '%s: the file the link led to was changed', what);
    end
    cd(here);
  end
end
